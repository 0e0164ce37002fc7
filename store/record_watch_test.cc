// Tests of the record files' change notices: every kind of change by another hand is noticed
// for its set and for no other, and a watch that cannot be kept makes every set count as
// changed.
#include "store/record_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr int kSets = 3;

// The helpers are public because the change lambdas, which are not members, call them through a
// const reference.
class RecordWatchTest : public testing::Test {
 public:
  RecordWatchTest() {
    // mkdtemp writes the chosen name over the X characters, so it needs a string it may modify.
    std::string pattern = (fs::temp_directory_path() / "record_watch_test.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directory(data());
    // Changes to names in here raise no notice from the directory watch, as it lies beside data()
    // and not in it.
    fs::create_directory(root_ / "elsewhere");
  }
  ~RecordWatchTest() override { fs::remove_all(root_); }

  fs::path data() const { return root_ / "ServerData"; }
  fs::path record(int set) const {
    return data() / ("kvstore_setid_" + std::to_string(set) + ".csv");
  }
  fs::path elsewhere() const { return root_ / "elsewhere"; }

  static void Write(const fs::path& path, std::string_view bytes, bool append = false) {
    // The temporary stream is flushed and closed at the end of the statement, so the notices are
    // queued before Write returns.
    std::ofstream(path, append ? std::ios::app : std::ios::trunc) << bytes;
  }

  // A watch on data() with every set's file existing, watched and its first notice taken.
  std::unique_ptr<RecordWatch> Watching() {
    // The files are written before the watch exists, so these writes leave no notices behind.
    for (int set = 0; set < kSets; ++set) Write(record(set), "k,v\n");
    auto watch = std::make_unique<RecordWatch>(data().string(), "kvstore_setid_", kSets);
    for (int set = 0; set < kSets; ++set) {
      watch->WatchFile(set, record(set).string());
      // Takes the mark each set starts with; otherwise every later check would be true whatever
      // happened.
      watch->TakeChange(set);
    }
    return watch;
  }

 protected:
  fs::path root_;
};

TEST_F(RecordWatchTest, FirstAskIsAChangeThenOnlyWhatHappened) {
  RecordWatch watch(data().string(), "kvstore_setid_", kSets);
  ASSERT_TRUE(watch.valid());
  EXPECT_TRUE(watch.TakeChange(0));
  EXPECT_FALSE(watch.TakeChange(0));
  // No WatchFile call was made, so the directory watch alone has to report this. Creating and
  // writing the file queue more than one notice, yet a single TakeChange drains them all and the
  // next one is false.
  Write(record(0), "k,v\n");
  EXPECT_TRUE(watch.TakeChange(0));
  EXPECT_FALSE(watch.TakeChange(0));
}

struct ChangeCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::function<void(const RecordWatchTest&)> change;  // made to the file of set 1
};

class RecordWatchChangeTest : public RecordWatchTest,
                              public testing::WithParamInterface<ChangeCase> {};

TEST_P(RecordWatchChangeTest, IsNoticedForItsSetOnly) {
  std::unique_ptr<RecordWatch> watch = Watching();
  GetParam().change(*this);
  // This first call reads the whole queue and marks set 1 on the way; the mark must survive until
  // set 1 is asked about.
  EXPECT_FALSE(watch->TakeChange(0));
  EXPECT_TRUE(watch->TakeChange(1));
  EXPECT_FALSE(watch->TakeChange(2));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RecordWatchChangeTest,
    testing::Values(
        ChangeCase{"Append", [](const RecordWatchTest& t) { t.Write(t.record(1), "a,b\n", true); }},
        ChangeCase{"Truncate", [](const RecordWatchTest& t) { fs::resize_file(t.record(1), 0); }},
        ChangeCase{
            "Chmod",
            [](const RecordWatchTest& t) { fs::permissions(t.record(1), fs::perms::owner_read); }},
        ChangeCase{"RenamedOver",
                   [](const RecordWatchTest& t) {
                     // The temporary name belongs to no set, so writing it marks nothing. The
                     // rename then brings a notice under the record's own name.
                     t.Write(t.data() / "edit.tmp", "x,y\n");
                     fs::rename(t.data() / "edit.tmp", t.record(1));
                   }},
        ChangeCase{"Removed", [](const RecordWatchTest& t) { fs::remove(t.record(1)); }},
        ChangeCase{
            "MovedAway",
            [](const RecordWatchTest& t) { fs::rename(t.record(1), t.elsewhere() / "moved.csv"); }},
        ChangeCase{"WrittenThroughAnotherName",
                   [](const RecordWatchTest& t) {
                     // The directory watch can't see a write made through a name outside data();
                     // only the watch on the file itself reports it.
                     fs::create_hard_link(t.record(1), t.elsewhere() / "link.csv");
                     t.Write(t.elsewhere() / "link.csv", "a,b\n", true);
                   }},
        ChangeCase{"ReplacedByASymbolicLink",
                   [](const RecordWatchTest& t) {
                     t.Write(t.elsewhere() / "other.csv", "x,y\n");
                     // The old name has to go first, since create_symlink fails on a name that
                     // exists.
                     fs::remove(t.record(1));
                     fs::create_symlink(t.elsewhere() / "other.csv", t.record(1));
                   }}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

TEST_F(RecordWatchTest, OtherNamesInTheDirectoryAreNoChange) {
  std::unique_ptr<RecordWatch> watch = Watching();
  // Each name fails a different check in SetOfName or repeats one: a wrong prefix, a leading zero,
  // a wrong suffix, number 3 when the sets are 0 to 2, and no digits at all.
  for (const char* name : {"temp_1.csv", "kvstore_setid_01.csv", "kvstore_setid_1.csv.bak",
                           "kvstore_setid_3.csv", "kvstore_setid_.csv", "CacheXML.xml"}) {
    Write(data() / name, "k,v\n");
  }
  // Removal notices go through the same name check as creation and writing.
  fs::remove(data() / "temp_1.csv");
  for (int set = 0; set < kSets; ++set) EXPECT_FALSE(watch->TakeChange(set)) << set;
}

TEST_F(RecordWatchTest, FileCreatedWhereThereWasNoneIsAChange) {
  RecordWatch watch(data().string(), "kvstore_setid_", kSets);
  // Clears the initial mark, so that the final check can be true only because of the new file.
  watch.TakeChange(2);
  Write(record(2), "k,v\n");
  EXPECT_TRUE(watch.TakeChange(2));
}

TEST_F(RecordWatchTest, DirectoryMovedAwayMakesEverySetChangedForGood) {
  std::unique_ptr<RecordWatch> watch = Watching();
  fs::rename(data(), root_ / "Moved");
  // The watch follows the moved directory and not its path, so a new directory under the old name
  // must not make the sets look unchanged.
  fs::create_directory(data());
  // The second round shows that asking does not use up the answer once the watch is broken.
  for (int round = 0; round < 2; ++round) {
    for (int set = 0; set < kSets; ++set) EXPECT_TRUE(watch->TakeChange(set)) << set;
  }
  // valid() reads no notices itself, so it turns false only after a TakeChange has collected the
  // move.
  EXPECT_FALSE(watch->valid());
}

TEST_F(RecordWatchTest, DirectoryReachedThroughASymbolicLinkIsNotWatched) {
  fs::create_directory_symlink(data(), root_ / "Link");
  // lstat reports the link itself, which is no directory, so the constructor stops before opening
  // inotify.
  RecordWatch watch((root_ / "Link").string(), "kvstore_setid_", kSets);
  EXPECT_FALSE(watch.valid());
  EXPECT_TRUE(watch.TakeChange(0));
  // A working watch would answer false here, with the initial mark already taken.
  EXPECT_TRUE(watch.TakeChange(0));
}

TEST_F(RecordWatchTest, MissingDirectoryIsNotWatched) {
  // Here lstat itself fails, with the same outcome: no watch and no exception.
  RecordWatch watch((root_ / "Missing").string(), "kvstore_setid_", kSets);
  EXPECT_FALSE(watch.valid());
  EXPECT_TRUE(watch.TakeChange(1));
}

}  // namespace
}  // namespace kv
