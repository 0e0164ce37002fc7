// Tests of the held directory: it is opened at its first use, held from then on whatever
// happens to its path, and taken only once its gate accepts it.
#include "base/directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;

// Checks the handle against a real temporary directory through three stages: a held directory
// whose path is taken away, one that appears only after the handle was made, and one whose gate
// refuses first. The tests call fd() or a file helper to trigger the opening, then look at held(),
// ReachableByPath() and errno.
TEST(DirectoryTest, FilesGoToTheDirectoryHeldWhateverIsMadeUnderItsPath) {
  const TempDir temp;
  const fs::path path = temp.root() / "data";
  const fs::path moved = temp.root() / "moved";
  fs::create_directory(path);
  const Directory dir(path);
  ASSERT_GE(dir.fd(), 0);
  EXPECT_EQ(dir.ReachableByPath(), true);

  fs::rename(path, moved);
  EXPECT_EQ(dir.ReachableByPath(), false);
  fs::create_directory(path);
  // The path resolves again, so only the comparison of device and inode can tell the two
  // directories apart.
  EXPECT_EQ(dir.ReachableByPath(), false) << "a new directory under the path is another one";

  UniqueFd made = MakeFreshFile(dir, "file");
  ASSERT_TRUE(made.valid());
  ASSERT_TRUE(WriteAll(made.get(), "held"));
  ASSERT_TRUE(RenameIn(dir, "file", "renamed"));
  EXPECT_EQ(ReadFile(moved / "renamed"), "held");
  // The empty new directory shows that neither the creation nor the rename resolved the path
  // again.
  EXPECT_TRUE(fs::is_empty(path));
  EXPECT_EQ(IdentityOf(dir, "renamed")->size, 4u);
  EXPECT_EQ(dir.PathOf("renamed"), path.string() + "/renamed") << "messages name it by its path";
}

TEST(DirectoryTest, OpenedAtItsFirstUseOnceItExists) {
  const TempDir temp;
  const fs::path path = temp.root() / "later";
  const Directory dir(path);
  // Copied before anything is open, so the later checks show that the hold itself is shared, not a
  // descriptor number copied early.
  const Directory copy = dir;
  EXPECT_LT(dir.fd(), 0);
  EXPECT_EQ(errno, ENOENT);
  // O_CREAT makes the file, not its directory, so this fails too.
  EXPECT_FALSE(OpenFile(dir, "file", O_RDWR | O_CREAT).valid());
  EXPECT_EQ(dir.ReachableByPath(), std::nullopt);

  fs::create_directory(path);
  ASSERT_TRUE(OpenFile(copy, "file", O_RDWR | O_CREAT).valid());
  EXPECT_TRUE(dir.held()) << "copies share one hold";
  EXPECT_EQ(dir.fd(), copy.fd());
}

TEST(DirectoryTest, GateDecidesEachOpeningUntilItTakesTheDirectory) {
  const TempDir temp;
  Directory dir(temp.root());
  int asked = 0;
  dir.SetGate([&](const Directory& opened) {
    EXPECT_GE(opened.fd(), 0) << "the gate works in the directory through its own handle";
    // The first opening is refused with EBUSY and the second is taken.
    return ++asked == 1 ? EBUSY : 0;
  });
  EXPECT_LT(dir.fd(), 0);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_FALSE(dir.held());
  EXPECT_GE(dir.fd(), 0);
  // Served from the held descriptor, so `asked` stays at 2.
  EXPECT_GE(dir.fd(), 0);
  EXPECT_EQ(asked, 2) << "a directory taken is not gated again";
}

}  // namespace
}  // namespace kv
