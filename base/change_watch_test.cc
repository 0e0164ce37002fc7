// Tests of the directory watch: every way of changing a name counts for its group alone, a
// change of the directory for all, and a look stays good until a later change is read.
#include "base/change_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "base/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFile;

// Names "a..." are group 0, "b..." group 1; others count for none.
std::optional<std::size_t> GroupOfName(std::string_view name) {
  if (name.starts_with('a')) return 0;
  if (name.starts_with('b')) return 1;
  return std::nullopt;
}

// The three files are written before the watch opens, so their creation is never queued as an
// event, and a test's first Poll starts from a quiet directory.
class ChangeWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteFile(temp_.root() / "a1", "one\n");
    WriteFile(temp_.root() / "b1", "one\n");
    WriteFile(temp_.root() / "other", "one\n");
    // Asking for the descriptor makes the directory held. Open returns null with ENOENT for one
    // that is not, and every test here would then be skipped instead of run.
    ASSERT_GE(dir_.fd(), 0);
    watch_ = ChangeWatch::Open(dir_, 2, GroupOfName);
    if (!watch_) GTEST_SKIP() << "no inotify watch here: " << std::strerror(errno);
  }

  // The order matters: members are destroyed in reverse, so the watch and the directory descriptor
  // go before the temporary directory does.
  const TempDir temp_;
  const Directory dir_{temp_.root()};
  std::unique_ptr<ChangeWatch> watch_;
};

// The two flags tell for which groups Unchanged must turn false once the change has been polled.
struct Change {
  const char* what;
  std::function<void(const fs::path& root)> make;
  bool group_a_changed;
  bool group_b_changed;
};

TEST_F(ChangeWatchTest, EachChangeCountsForTheGroupsItTouches) {
  const fs::path root = temp_.root();
  // The rows run in order on one directory and build on each other: "a removal" deletes the b2
  // that "a new file" made.
  const Change changes[] = {
      {"a write", [](const fs::path& r) { WriteFile(r / "a1", "two\n"); }, true, false},
      {"a truncation", [](const fs::path& r) { fs::resize_file(r / "b1", 1); }, false, true},
      {"a mode change", [](const fs::path& r) { ::chmod((r / "a1").c_str(), 0600); }, true, false},
      {"a new file", [](const fs::path& r) { WriteFile(r / "b2", "x"); }, false, true},
      {"a removal", [](const fs::path& r) { fs::remove(r / "b2"); }, false, true},
      {"a rename over a file",
       [](const fs::path& r) {
         // Both other2 and the name moved away from belong to no group, so only the arrival at a1
         // counts.
         WriteFile(r / "other2", "x");
         fs::rename(r / "other2", r / "a1");
       },
       true, false},
      {"a rename away", [](const fs::path& r) { fs::rename(r / "b1", r / "other3"); }, false, true},
      {"a name of no group", [](const fs::path& r) { WriteFile(r / "other", "two\n"); }, false,
       false},
      {"a new directory", [](const fs::path& r) { fs::create_directory(r / "a-dir"); }, true,
       false},
      {"the directory's mode", [](const fs::path& r) { ::chmod(r.c_str(), 0700); }, true, true},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    // Draining the queue first puts the changes of earlier rows at or before `looked`, so they
    // cannot count against this row.
    const std::uint64_t looked = watch_->Poll();
    EXPECT_TRUE(watch_->Unchanged(0, looked));
    EXPECT_TRUE(watch_->Unchanged(1, looked));
    change.make(root);
    // Nothing is known of the change until a poll reads it.
    EXPECT_TRUE(watch_->Unchanged(0, looked));
    // In the first row `looked` is 1 and this poll records epoch 2 for group 0: 2 <= 1 fails,
    // while group 1, still at 0, stays unchanged.
    watch_->Poll();
    EXPECT_EQ(watch_->Unchanged(0, looked), !change.group_a_changed);
    EXPECT_EQ(watch_->Unchanged(1, looked), !change.group_b_changed);
    // A look taken after the change holds again.
    const std::uint64_t again = watch_->Poll();
    EXPECT_TRUE(watch_->Unchanged(0, again));
    EXPECT_TRUE(watch_->Unchanged(1, again));
  }
}

TEST_F(ChangeWatchTest, ALookTakenWhileAChangeIsUnreadDoesNotOutliveIt) {
  const std::uint64_t before = watch_->Poll();
  WriteFile(temp_.root() / "a1", "two\n");
  // A look after this poll saw the write, but one before it did not.
  const std::uint64_t after = watch_->Poll();
  // The write is the only event between the polls, so the epoch goes from 1 to 2, and group 0's
  // change is recorded at 2: too late for `before`, in time for `after`.
  EXPECT_GT(after, before);
  EXPECT_FALSE(watch_->Unchanged(0, before));
  EXPECT_TRUE(watch_->Unchanged(0, after));
  EXPECT_FALSE(watch_->Unchanged(0, 0)) << "epoch 0 is no look";
}

TEST_F(ChangeWatchTest, AFileWatchedCountsChangesThroughItsOtherNames) {
  const TempDir elsewhere;
  const fs::path link = elsewhere.root() / "link";
  fs::create_hard_link(temp_.root() / "a1", link);
  // Polled after the link is made, so that nothing the linking itself queued can be taken for the
  // write below.
  std::uint64_t looked = watch_->Poll();
  WriteFile(link, "two\n");
  watch_->Poll();
  EXPECT_TRUE(watch_->Unchanged(0, looked)) << "the directory alone is told nothing";

  UniqueFd file(::open((temp_.root() / "a1").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  const std::optional<int> file_watch = watch_->WatchFile(0, file.get());
  ASSERT_TRUE(file_watch.has_value());
  // The watch is on the file, not on the descriptor, so it outlasts this close. The close is also
  // needed: an open descriptor would keep the file alive after its last name is removed, and the
  // watch would still stand at the end.
  file.reset();
  looked = watch_->Poll();
  WriteFile(link, "three\n");
  watch_->Poll();
  EXPECT_FALSE(watch_->Unchanged(0, looked));
  EXPECT_TRUE(watch_->Unchanged(1, looked));

  // Once the file is gone, nothing of it counts any more.
  fs::remove(link);
  // Removing the link changes the file's link count, which the file watch may report for group 0;
  // this poll takes that in before the last name goes.
  looked = watch_->Poll();
  fs::remove(temp_.root() / "a1");
  watch_->Poll();
  EXPECT_FALSE(watch_->Unchanged(0, looked)) << "its removal counts";
  // The poll above read IN_IGNORED for the file's watch, at which GroupOfEvent drops its entry.
  EXPECT_FALSE(watch_->Watches(*file_watch));
  looked = watch_->Poll();
  WriteFile(temp_.root() / "b1", "two\n");
  watch_->Poll();
  EXPECT_TRUE(watch_->Unchanged(0, looked));
}

// Covers both ways of not being held: a path that does not exist, and an existing directory whose
// descriptor nobody has asked for yet.
TEST(ChangeWatchOpenTest, ADirectoryNotHeldGivesNoWatchAndStaysUnopened) {
  const TempDir temp;
  const Directory missing(temp.root() / "missing");
  EXPECT_EQ(ChangeWatch::Open(missing, 1, GroupOfName), nullptr);
  const Directory unopened(temp.root());
  EXPECT_EQ(ChangeWatch::Open(unopened, 1, GroupOfName), nullptr);
  EXPECT_FALSE(unopened.held());
}

}  // namespace
}  // namespace kv
