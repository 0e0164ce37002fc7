// Tests of the file system that can lose power: what a cut leaves of bytes and names that were
// or were not flushed, the failures it injects, and that nothing passes after a cut.
#include "base/fault_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/file_system.h"
#include "base/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using NameLoss = FaultFileSystem::NameLoss;

// The regular files of `dir` and what they hold.
std::map<std::string, std::string> FilesIn(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // Goes straight to the disk with std::filesystem, not through CurrentFileSystem(), so the
  // listing still works after a cut, even while the override is in force.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      // An unreadable file gets a marker of its own, since an empty string is a valid expectation
      // (a file whose bytes were never flushed).
      files[entry.path().filename()] = ReadFile(entry.path()).value_or("<unreadable>");
    }
  }
  return files;
}

// Steps made through the current file system on files of one directory.
class Steps {
 public:
  // `dir` must be spelled as it was for the FaultFileSystem, which recognises followed files by
  // paths of the form dir + "/" + name.
  explicit Steps(std::string dir) : dir_(std::move(dir)) {}

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Makes the file afresh and writes `bytes` to it, leaving it open as `name`'s descriptor.
  void Create(const std::string& name, std::string_view bytes) {
    // An existing file of this name is unlinked first, which is a name change of its own; a
    // descriptor already kept under the name is closed by the assignment.
    fds_[name] = MakeFreshFile(Path(name));
    // A failed ASSERT returns from this helper only: the test is marked failed, but its later
    // steps still run.
    ASSERT_TRUE(fds_[name].valid());
    ASSERT_TRUE(WriteAll(fds_[name].get(), bytes));
  }
  void Append(const std::string& name, std::string_view bytes) {
    // The end is the size fstat reports now, not O_APPEND, so after Truncate(name, 2) the bytes
    // land at offset 2.
    ASSERT_TRUE(WriteAllAt(fds_[name].get(), Size(name), bytes));
  }
  void WriteAt(const std::string& name, std::uint64_t offset, std::string_view bytes) {
    ASSERT_TRUE(WriteAllAt(fds_[name].get(), offset, bytes));
  }
  void Truncate(const std::string& name, off_t length) {
    ASSERT_EQ(CurrentFileSystem().Ftruncate(fds_[name].get(), length), 0);
  }
  void Sync(const std::string& name) { ASSERT_TRUE(SyncFile(fds_[name].get())); }
  void SyncDir() { ASSERT_TRUE(SyncDirectory(dir_)); }
  void Rename(const std::string& from, const std::string& to) {
    ASSERT_EQ(CurrentFileSystem().Rename(Path(from), Path(to)), 0);
    // The descriptor follows the file to its new name, and one held for a replaced `to` is closed.
    // The entry for `from` stays behind without a valid descriptor, so later steps must use `to`.
    fds_[to] = std::move(fds_[from]);
  }
  void Unlink(const std::string& name) { ASSERT_EQ(CurrentFileSystem().Unlink(Path(name)), 0); }

 private:
  std::uint64_t Size(const std::string& name) {
    const std::optional<FileIdentity> identity = IdentityOf(fds_[name].get());
    return identity ? identity->size : 0;
  }

  std::string dir_;
  std::map<std::string, UniqueFd> fds_;
};

// The expected maps leave out the file "before", which the test adds to each of them. `name`
// becomes part of a gtest name, so it must be unique and hold only letters, digits and
// underscores.
struct CutCase {
  std::string name;
  std::function<void(Steps&)> steps;
  std::map<std::string, std::string> after_revert;  // the files a cut leaves, names undone
  std::map<std::string, std::string> after_keep;    // the files a cut leaves, names kept
  // The files a cut leaves, unlinks kept and the rest undone; as after_revert if not given.
  std::optional<std::map<std::string, std::string>> after_keep_unlinks = std::nullopt;
};

// A file made durable whole: its bytes and its name.
void Durable(Steps& s, const std::string& name, std::string_view bytes) {
  // With a new name this makes exactly four changes (create, write, file flush, directory flush),
  // which matters to tests that count them.
  s.Create(name, bytes);
  s.Sync(name);
  s.SyncDir();
}

const std::vector<CutCase>& CutCases() {
  static const std::vector<CutCase> cases = {
      {"CreatedWrittenNeverFlushed", [](Steps& s) { s.Create("a", "abc"); }, {}, {{"a", ""}}},
      {"FlushedBytesWithoutTheDirectory",
       [](Steps& s) {
         // The bytes are durable but the name is not: undoing names loses the whole file, keeping
         // them leaves "abc".
         s.Create("a", "abc");
         s.Sync("a");
       },
       {},
       {{"a", "abc"}}},
      {"BytesAfterTheFlushAreDropped",
       [](Steps& s) {
         // The append starts at offset 3, the durable size, so no durable byte changes and the cut
         // only has to drop the tail.
         Durable(s, "a", "abc");
         s.Append("a", "def");
       },
       {{"a", "abc"}},
       {{"a", "abc"}}},
      {"OverwrittenBytesComeBack",
       [](Steps& s) {
         // The file reads "abXYefghi" before the cut. Cutting it back to 6 bytes would leave
         // "abXYef", so the overwritten "cd" has to come back as well.
         Durable(s, "a", "abcdef");
         s.WriteAt("a", 2, "XY");
         s.Append("a", "ghi");
       },
       {{"a", "abcdef"}},
       {{"a", "abcdef"}}},
      {"CutOffBytesComeBack",
       [](Steps& s) {
         // "abcdef" becomes "ab", then "abZ". The Z lands at offset 2, below the durable size of
         // 6, so the cut must restore bytes as well as length.
         Durable(s, "a", "abcdef");
         s.Truncate("a", 2);
         s.Append("a", "Z");
       },
       {{"a", "abcdef"}},
       {{"a", "abcdef"}}},
      {"SecondFlushMovesTheDurableEnd",
       [](Steps& s) {
         // "abc" becomes "a", then "axy", which the second flush makes durable; "tail" is dropped.
         // What the first flush kept must no longer be used.
         Durable(s, "a", "abc");
         s.Truncate("a", 1);
         s.Append("a", "xy");
         s.Sync("a");
         s.Append("a", "tail");
       },
       {{"a", "axy"}},
       {{"a", "axy"}}},
      {"RenameOverAFileIsUndone",
       [](Steps& s) {
         // The name "temp" was never durable, so undoing the rename brings back the old record
         // without bringing back "temp".
         Durable(s, "record", "old\n");
         s.Create("temp", "new\n");
         s.Sync("temp");
         s.Rename("temp", "record");
       },
       {{"record", "old\n"}},
       {{"record", "new\n"}}},
      {"RenameOfADurableNameIsUndone",
       [](Steps& s) {
         // Unlike the case above, both names are durable, so undoing the rename must give back two
         // files.
         Durable(s, "temp", "t\n");
         Durable(s, "record", "r\n");
         s.Rename("temp", "record");
       },
       {{"record", "r\n"}, {"temp", "t\n"}},
       {{"record", "t\n"}}},
      {"RenameMadeDurableByTheDirectory",
       [](Steps& s) {
         Durable(s, "record", "old\n");
         s.Create("temp", "new\n");
         s.Sync("temp");
         s.Rename("temp", "record");
         s.SyncDir();
       },
       {{"record", "new\n"}},
       {{"record", "new\n"}}},
      {"RenamedButUnflushedBytesAreLost",
       [](Steps& s) {
         // The directory flush makes the rename durable but not the bytes of the file, so the
         // record ends up empty and the old one is gone in every mode. Hence a file is flushed
         // before it is renamed into place.
         Durable(s, "record", "old\n");
         s.Create("temp", "new\n");
         s.Rename("temp", "record");
         s.SyncDir();
       },
       {{"record", ""}},
       {{"record", ""}}},
      {"UnlinkIsUndone",
       [](Steps& s) {
         // The unlinked file comes back with its durable "abc", without "more". The last map is
         // given although it is empty: left out, it would stand for after_revert and expect the
         // file back.
         Durable(s, "a", "abc");
         s.Append("a", "more");
         s.Unlink("a");
       },
       {{"a", "abc"}},
       {},
       std::map<std::string, std::string>{}},
      {"UnlinkKeptRenameUndone",
       [](Steps& s) {
         // Tells the three modes apart: with only unlinks kept, the journal is gone while the
         // record is still the old one.
         Durable(s, "record", "old\n");
         Durable(s, "journal", "j\n");
         s.Create("temp", "new\n");
         s.Sync("temp");
         s.Rename("temp", "record");
         s.Unlink("journal");
       },
       {{"record", "old\n"}, {"journal", "j\n"}},
       {{"record", "new\n"}},
       std::map<std::string, std::string>{{"record", "old\n"}}},
      {"UnlinkMadeDurable",
       [](Steps& s) {
         Durable(s, "a", "abc");
         s.Unlink("a");
         s.SyncDir();
       },
       {},
       {}},
      {"RenameChainIsUndoneWhole",
       [](Steps& s) {
         // Neither "temp" nor "new" was ever durable, so undoing must go back to the names of the
         // last directory flush, not just one rename back.
         Durable(s, "record", "one\n");
         s.Create("temp", "two\n");
         s.Sync("temp");
         s.Rename("temp", "new");
         s.Rename("new", "record");
       },
       {{"record", "one\n"}},
       {{"record", "two\n"}}},
  };
  return cases;
}

class FaultFileSystemCutTest : public ::testing::TestWithParam<std::tuple<CutCase, NameLoss>> {};

TEST_P(FaultFileSystemCutTest, LeavesWhatWasDurable) {
  const auto& [test_case, names] = GetParam();
  TempDir dir("kv_fault_fs");
  // Written before the FaultFileSystem is constructed, so it counts as durable and must survive in
  // every mode.
  WriteFile(dir.root() / "before", "there at the start\n");
  FaultFileSystem faulty(dir.root().string());
  {
    const FileSystemOverride use(faulty);
    Steps steps(dir.root().string());
    test_case.steps(steps);
    // The descriptors in `steps` are still open here, so the cut has to change files that are in
    // use.
    faulty.SimulatePowerCut(names);
    EXPECT_TRUE(faulty.cut());
  }
  std::map<std::string, std::string> expected =
      names == NameLoss::kKeep          ? test_case.after_keep
      : names == NameLoss::kKeepUnlinks ? test_case.after_keep_unlinks.value_or(test_case.after_revert)
                                        : test_case.after_revert;
  expected["before"] = "there at the start\n";
  EXPECT_EQ(FilesIn(dir.root()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultFileSystemCutTest,
    ::testing::Combine(::testing::ValuesIn(CutCases()),
                       ::testing::Values(NameLoss::kRevert, NameLoss::kKeep,
                                         NameLoss::kKeepUnlinks)),
    [](const auto& info) {
      // Gives names such as "UnlinkIsUndone_UnlinksKept".
      return std::get<0>(info.param).name + "_" +
             std::string(FaultFileSystem::NameOf(std::get<1>(info.param)));
    });

TEST(FaultFileSystemTest, NothingPassesAfterTheCut) {
  TempDir dir("kv_fault_fs");
  FaultFileSystem faulty(dir.root().string());
  const FileSystemOverride use(faulty);
  const std::string path = (dir.root() / "a").string();
  // Opened before the cut, to show that descriptors already open fail too, not just new opens.
  UniqueFd fd = MakeFreshFile(path);
  ASSERT_TRUE(fd.valid());
  faulty.SimulatePowerCut();
  // Cleared so that the EIO checked below can only come from the write.
  errno = 0;
  EXPECT_FALSE(WriteAll(fd.get(), "x"));
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(SyncFile(fd.get()));
  EXPECT_FALSE(OpenFile(path, O_RDONLY).valid());
  EXPECT_FALSE(IdentityOfPath(dir.root().string()));
  EXPECT_FALSE(CurrentFileSystem().ListDirectory(dir.root().string()));
}

TEST(FaultFileSystemTest, ArmedCutHappensAtTheChosenChange) {
  TempDir dir("kv_fault_fs");
  FaultFileSystem faulty(dir.root().string());
  const FileSystemOverride use(faulty);
  Steps steps(dir.root().string());
  Durable(steps, "a", "one");  // create, write, flush, flush the directory: four changes
  // Counting starts here, so the four changes of Durable do not count.
  faulty.CutAfter(3);
  steps.Append("a", "two");                             // 1
  ASSERT_TRUE(SyncDirectory(dir.root().string()));      // 2: reads and stats do not count
  EXPECT_FALSE(faulty.cut());
  // An open without O_CREAT changes nothing, so the flush below is still the third change.
  UniqueFd fd = OpenFile((dir.root() / "a").string(), O_RDWR);
  EXPECT_FALSE(SyncFile(fd.get()));  // 3: the cut comes first, and the flush fails
  EXPECT_TRUE(faulty.cut());
  // "two" was written but its flush failed, and the directory flush covers names only, so the file
  // is back to "one".
  EXPECT_EQ(FilesIn(dir.root()), (std::map<std::string, std::string>{{"a", "one"}}));
}

TEST(FaultFileSystemTest, InjectedFailuresCountAndMatchTheNamePrefix) {
  TempDir dir("kv_fault_fs");
  FaultFileSystem faulty(dir.root().string());
  const FileSystemOverride use(faulty);
  const std::string a = (dir.root() / "journal_1.log").string();
  const std::string b = (dir.root() / "kvstore_setid_0.csv").string();
  UniqueFd fa = MakeFreshFile(a);
  UniqueFd fb = MakeFreshFile(b);
  // The write to the other file does not match the prefix, so it neither fails nor uses up one of
  // the two failures.
  faulty.FailNext(FaultFileSystem::Op::kWrite, 2, ENOSPC, "journal_");
  EXPECT_TRUE(WriteAll(fb.get(), "record"));
  // WriteAll gives up at the first error other than EINTR, so each round uses up exactly one
  // failure and the write after the loop succeeds.
  for (int i = 0; i < 2; ++i) {
    errno = 0;
    EXPECT_FALSE(WriteAll(fa.get(), "entry"));
    EXPECT_EQ(errno, ENOSPC);
  }
  EXPECT_TRUE(WriteAll(fa.get(), "entry"));
  faulty.FailNext(FaultFileSystem::Op::kSyncDirectory, FaultFileSystem::kForever);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(SyncDirectory(dir.root().string()));
  // Flushing a file is a different kind of operation from flushing a directory, so the lasting
  // failure does not touch it.
  EXPECT_TRUE(SyncFile(fa.get()));
}

TEST(FaultFileSystemTest, ReportsTheFreeSpaceItIsGivenAndTellsTheObserver) {
  TempDir dir("kv_fault_fs");
  FaultFileSystem faulty(dir.root().string());
  std::vector<std::string> heard;
  // Runs with the file system's mutex held, so it only records the event; returning false arms no
  // cut.
  faulty.SetObserver([&](const FaultFileSystem::Event& event) {
    heard.push_back(std::to_string(static_cast<int>(event.kind)) + ":" + event.name);
    return false;
  });
  faulty.SetFreeSpace(std::uint64_t{1} << 20);
  const FileSystemOverride use(faulty);
  struct statvfs st {};
  ASSERT_EQ(CurrentFileSystem().Statvfs(dir.root().string(), &st), 0);
  // f_bavail counts units of f_frsize, or of f_bsize where that is zero, so the product is in
  // bytes.
  EXPECT_EQ(st.f_bavail * (st.f_frsize > 0 ? st.f_frsize : st.f_bsize), std::uint64_t{1} << 20);
  Steps steps(dir.root().string());
  Durable(steps, "a", "x");
  steps.Rename("a", "b");
  steps.Unlink("b");
  using Kind = FaultFileSystem::Event::Kind;
  auto tag = [](Kind kind, const std::string& name) {
    return std::to_string(static_cast<int>(kind)) + ":" + name;
  };
  // The write is missing because writes are not events. A directory flush carries no name, and the
  // rename reports the new name, "b".
  EXPECT_EQ(heard, (std::vector<std::string>{tag(Kind::kCreated, "a"), tag(Kind::kSynced, "a"),
                                             tag(Kind::kDirectorySynced, ""),
                                             tag(Kind::kRenamed, "b"),
                                             tag(Kind::kUnlinked, "b")}));
}

}  // namespace
}  // namespace kv
