// Tests of the start-up removal of leftover temporary files: which names go, what stands under
// them, failures, durability, and the console lines.
#include "store/leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/fault_file_system.h"
#include "base/file_system.h"
#include "base/temp_dir.h"
#include "store/test_data_dir.h"

namespace kv {

// Runs RemoveLeftovers on a real directory and compares both the returned report and what then
// stands on disk, and separately turns hand-built reports into console lines with LeftoverLines.
// The directory tests plant entries beside a record file before the removal; those about failures
// and power cuts first put a FaultFileSystem in place for the scope of a FileSystemOverride. The
// equality operators and PrintTo overloads stand in kv, outside the unnamed namespace, so that
// gtest finds them by argument-dependent lookup when it compares and prints report entries.
bool operator==(const RemovedLeftover& a, const RemovedLeftover& b) {
  return a.name == b.name && a.bytes == b.bytes;
}
void PrintTo(const RemovedLeftover& r, std::ostream* out) { *out << r.name << " " << r.bytes; }
bool operator==(const UnremovedLeftover& a, const UnremovedLeftover& b) {
  return a.name == b.name && a.error == b.error;
}
void PrintTo(const UnremovedLeftover& u, std::ostream* out) {
  *out << u.name << " errno " << u.error;
}
bool operator==(const KeptLeftover& a, const KeptLeftover& b) {
  return a.name == b.name && a.directory == b.directory;
}
void PrintTo(const KeptLeftover& k, std::ostream* out) {
  *out << k.name << (k.directory ? " (directory)" : " (other)");
}

namespace {

namespace fs = std::filesystem;
using testing_support::DataDir;
using testing_support::ReadFile;
using testing_support::WriteFile;
using Op = FaultFileSystem::Op;

const std::string kRecordBytes = "a,1\nb,2\n";

// Collects into a set because directory_iterator gives no fixed order. Comparing the whole set
// catches a file removed by mistake as well as one left behind.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A data directory that holds a record file, kvstore_setid_0.csv, beside what a test plants.
class LeftoversTest : public ::testing::Test {
 protected:
  LeftoversTest() { WriteFile(dir_.record(0), kRecordBytes); }

  std::string data() const { return dir_.data().string(); }
  fs::path path(const std::string& name) const { return dir_.data() / name; }
  void Plant(const std::string& name, std::size_t bytes) {
    WriteFile(path(name), std::string(bytes, 'x'));
  }
  void ExpectRecordFileUntouched() const { EXPECT_EQ(ReadFile(dir_.record(0)), kRecordBytes); }

  DataDir dir_;
};

// What stands under one name in the data directory before the removal.
enum class Entry { kFile, kDirectory, kFifo, kSymlinkToRecordFile };
// What the removal does with it.
enum class Outcome { kRemoved, kKept, kUntouched };

struct EntryCase {
  std::string name;
  Entry entry;
  // Planted size and expected size in one. For the removed symlink it is 0, so the 8 bytes of the
  // record file it points at must not be counted. Directory and FIFO rows set 0 too, but no check
  // reads it.
  std::size_t bytes;  // of a file
  Outcome outcome;
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class LeftoverEntryTest : public LeftoversTest, public ::testing::WithParamInterface<EntryCase> {};

// Plants one entry, runs one removal, and checks the report, the entry's own name on disk and the
// record file. The outcome picks which list of the report must hold the entry; the other lists
// must be empty, so an entry reported twice or under the wrong heading fails.
TEST_P(LeftoverEntryTest, RemovesOnlyTheStoresOwnTemporaryFiles) {
  const EntryCase& c = GetParam();
  const fs::path at = path(c.name);
  switch (c.entry) {
    case Entry::kFile:
      Plant(c.name, c.bytes);
      break;
    case Entry::kDirectory:
      fs::create_directory(at);
      // A file inside makes the directory non-empty, so the check below can tell whether a removal
      // went into it.
      WriteFile(at / "held", "someone's");
      break;
    case Entry::kFifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      break;
    case Entry::kSymlinkToRecordFile:
      // The relative target is resolved from the directory of the link, so it names the record
      // file next to it.
      fs::create_symlink("kvstore_setid_0.csv", at);
      break;
  }

  const LeftoverReport report = RemoveLeftovers(data());

  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(report.list_error, 0);
  EXPECT_EQ(report.sync_error, 0);
  switch (c.outcome) {
    case Outcome::kRemoved:
      EXPECT_EQ(report.removed, (std::vector<RemovedLeftover>{{c.name, c.bytes}}));
      EXPECT_EQ(report.removed_bytes, c.bytes);
      EXPECT_TRUE(report.kept.empty());
      // symlink_status looks at the name itself. Plain exists would follow a link, so a link left
      // behind would pass as gone if its target had been deleted.
      EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
      break;
    case Outcome::kKept:
      EXPECT_TRUE(report.removed.empty());
      EXPECT_EQ(report.kept, (std::vector<KeptLeftover>{{c.name, c.entry == Entry::kDirectory}}));
      EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
      // Only the directory has content to compare. Opening the FIFO to read would block, as
      // nothing has it open for writing.
      if (c.entry == Entry::kDirectory) {
        EXPECT_EQ(ReadFile(at / "held"), "someone's");
      }
      break;
    case Outcome::kUntouched:
      EXPECT_TRUE(report.removed.empty());
      EXPECT_TRUE(report.kept.empty());
      // Reading the bytes back shows that the file was neither emptied nor replaced, which a check
      // for the name alone would miss.
      EXPECT_EQ(ReadFile(at), std::string(c.bytes, 'x'));
      break;
  }
  ExpectRecordFileUntouched();
}

// The near misses mark the edges of the name pattern. Set number 2147483646 is removed but
// 2147483647 stays, and a leading zero, a minus sign, a letter or no digits at all keep a file in
// place, as does an extra prefix or suffix.
INSTANTIATE_TEST_SUITE_P(Names, LeftoverEntryTest,
                         ::testing::Values(
                             // The store's own: the new content of a record file, for any set, the
                             // snapshot's and the journal's spare.
                             EntryCase{"temp_0.csv", Entry::kFile, 3000, Outcome::kRemoved},
                             EntryCase{"temp_12.csv", Entry::kFile, 7, Outcome::kRemoved},
                             EntryCase{"temp_2147483646.csv", Entry::kFile, 1, Outcome::kRemoved},
                             EntryCase{"temp_1.csv", Entry::kFile, 0, Outcome::kRemoved},
                             EntryCase{"CacheXML.xml.tmp", Entry::kFile, 700, Outcome::kRemoved},
                             EntryCase{"temp_journal.log", Entry::kFile, 65536, Outcome::kRemoved},
                             EntryCase{"temp_journal_free.log", Entry::kFile, 65536,
                                       Outcome::kRemoved},
                             // A symlink goes as a name; the record file it points at stays.
                             EntryCase{"temp_4.csv", Entry::kSymlinkToRecordFile, 0,
                                       Outcome::kRemoved},
                             // What the store never makes under such a name stays, and is said.
                             EntryCase{"temp_3.csv", Entry::kDirectory, 0, Outcome::kKept},
                             EntryCase{"temp_journal.log", Entry::kDirectory, 0, Outcome::kKept},
                             EntryCase{"temp_5.csv", Entry::kFifo, 0, Outcome::kKept},
                             // Everything else, however close its name.
                             EntryCase{"kvstore_setid_1.csv", Entry::kFile, 4, Outcome::kUntouched},
                             EntryCase{"journal_1.log", Entry::kFile, 40, Outcome::kUntouched},
                             EntryCase{"CacheXML.xml", Entry::kFile, 202, Outcome::kUntouched},
                             EntryCase{"temp_01.csv", Entry::kFile, 3, Outcome::kUntouched},
                             EntryCase{"temp_x.csv", Entry::kFile, 3, Outcome::kUntouched},
                             EntryCase{"temp_.csv", Entry::kFile, 3, Outcome::kUntouched},
                             EntryCase{"temp_-1.csv", Entry::kFile, 3, Outcome::kUntouched},
                             EntryCase{"temp_2147483647.csv", Entry::kFile, 3, Outcome::kUntouched},
                             EntryCase{"xtemp_0.csv", Entry::kFile, 3, Outcome::kUntouched},
                             EntryCase{"temp_0.csv.bak", Entry::kFile, 3, Outcome::kUntouched},
                             EntryCase{"temp_0.log", Entry::kFile, 3, Outcome::kUntouched},
                             EntryCase{"temp_journal.log.1", Entry::kFile, 3, Outcome::kUntouched},
                             EntryCase{"CacheXML.xml.tmp.1", Entry::kFile, 3, Outcome::kUntouched},
                             EntryCase{"notes.txt", Entry::kFile, 3, Outcome::kUntouched}),
                         [](const ::testing::TestParamInfo<EntryCase>& info) {
                           // gtest needs unique names within a suite, and temp_journal.log stands
                           // in the table twice, as a file and as a directory. The index tells
                           // them apart: the first row becomes N0_temp_0_csv.
                           std::string name = "N" + std::to_string(info.index) + "_";
                           // Test names may hold only letters, digits and underscores, so dots and
                           // the minus sign are replaced. The cast keeps a negative char out of
                           // isalnum, where it would be undefined behaviour.
                           for (const char c : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Several at once are reported in one order (the rewrites' files by set, not by name), with
// their total, and only they are gone.
TEST_F(LeftoversTest, ReportsEveryLeftoverInOrderWithTheTotal) {
  Plant("temp_journal.log", 16);
  Plant("temp_10.csv", 1000);
  Plant("CacheXML.xml.tmp", 50);
  Plant("temp_2.csv", 4);
  Plant("journal_3.log", 20);
  Plant("notes.txt", 5);

  const LeftoverReport report = RemoveLeftovers(data());

  // Sorted as text, temp_10.csv would come before temp_2.csv, because '1' sorts before '2'. By set
  // number, 2 comes before 10.
  EXPECT_EQ(report.removed, (std::vector<RemovedLeftover>{{"temp_2.csv", 4},
                                                          {"temp_10.csv", 1000},
                                                          {"CacheXML.xml.tmp", 50},
                                                          {"temp_journal.log", 16}}));
  // 4 + 1000 + 50 + 16; the 20 and 5 bytes of the untouched files are left out.
  EXPECT_EQ(report.removed_bytes, 1070u);
  EXPECT_EQ(Names(dir_.data()),
            (std::set<std::string>{"kvstore_setid_0.csv", "journal_3.log", "notes.txt"}));
}

TEST_F(LeftoversTest, NothingToRemoveReportsNothing) {
  Plant("journal_1.log", 20);
  const LeftoverReport report = RemoveLeftovers(data());
  EXPECT_TRUE(report.removed.empty());
  EXPECT_TRUE(report.failed.empty());
  EXPECT_TRUE(report.kept.empty());
  EXPECT_EQ(report.list_error, 0);
  EXPECT_TRUE(LeftoverLines("ServerData", report).empty());
}

TEST_F(LeftoversTest, MissingDirectoryHoldsNone) {
  const LeftoverReport report = RemoveLeftovers(data() + "/missing");
  // The error is still recorded in the report, but ENOENT prints nothing, while EACCES in the
  // NotListed case below gives a line.
  EXPECT_EQ(report.list_error, ENOENT);
  EXPECT_TRUE(LeftoverLines("ServerData", report).empty());
}

// An unlink that fails is reported with its error; the others still go.
TEST_F(LeftoversTest, FailedUnlinkIsReportedAndTheRestGo) {
  Plant("temp_0.csv", 10);
  Plant("temp_1.csv", 20);
  Plant("CacheXML.xml.tmp", 30);
  FaultFileSystem faulty(data());
  // Destroyed before faulty, as it is declared after it, so the override ends while the object it
  // was given still exists.
  const FileSystemOverride use(faulty);
  // temp_1.csv stands between the other two in report order, so a removal that went in that order
  // and gave up at its first error would leave CacheXML.xml.tmp behind.
  faulty.FailNext(Op::kUnlink, 1, EACCES, "temp_1.csv");

  const LeftoverReport report = RemoveLeftovers(data());

  EXPECT_EQ(report.failed, (std::vector<UnremovedLeftover>{{"temp_1.csv", EACCES}}));
  EXPECT_EQ(report.removed,
            (std::vector<RemovedLeftover>{{"temp_0.csv", 10}, {"CacheXML.xml.tmp", 30}}));
  // 10 + 30; the 20 bytes of the file that stayed are not counted.
  EXPECT_EQ(report.removed_bytes, 40u);
  EXPECT_EQ(Names(dir_.data()), (std::set<std::string>{"kvstore_setid_0.csv", "temp_1.csv"}));
}

TEST_F(LeftoversTest, FailedListingRemovesNothing) {
  Plant("temp_0.csv", 10);
  FaultFileSystem faulty(data());
  const FileSystemOverride use(faulty);
  // A listing that fails differs from an empty one: the caller must see EIO instead of a report
  // that looks as if nothing was left.
  faulty.FailNext(Op::kList, 1, EIO);

  const LeftoverReport report = RemoveLeftovers(data());

  EXPECT_EQ(report.list_error, EIO);
  EXPECT_TRUE(report.removed.empty());
  EXPECT_TRUE(fs::exists(path("temp_0.csv")));
}

// The removals are flushed: a power cut right after them does not bring the files back.
TEST_F(LeftoversTest, RemovalsSurviveAPowerCut) {
  Plant("temp_0.csv", 10);
  Plant("temp_journal.log", 16);
  FaultFileSystem faulty(data());
  {
    const FileSystemOverride use(faulty);
    const LeftoverReport report = RemoveLeftovers(data());
    ASSERT_EQ(report.removed.size(), 2u);
    EXPECT_EQ(report.sync_error, 0);
    faulty.SimulatePowerCut(FaultFileSystem::NameLoss::kRevert);
  }
  EXPECT_EQ(Names(dir_.data()), (std::set<std::string>{"kvstore_setid_0.csv"}));
  ExpectRecordFileUntouched();
}

TEST_F(LeftoversTest, FailedFlushIsReported) {
  Plant("temp_0.csv", 10);
  FaultFileSystem faulty(data());
  const FileSystemOverride use(faulty);
  faulty.FailNext(Op::kSyncDirectory, 1, EIO);

  const LeftoverReport report = RemoveLeftovers(data());

  EXPECT_EQ(report.sync_error, EIO);
  // The file is already unlinked when the flush fails, so it stays in the removed list and the
  // error is reported beside it.
  EXPECT_EQ(report.removed, (std::vector<RemovedLeftover>{{"temp_0.csv", 10}}));
}

// ---------------------------------------------------------------------------------------
// The console lines.

std::vector<RemovedLeftover> Rewrites(int count, std::uint64_t bytes_each) {
  std::vector<RemovedLeftover> removed;
  for (int n = 0; n < count; ++n)
    removed.push_back({"temp_" + std::to_string(n) + ".csv", bytes_each});
  return removed;
}

LeftoverReport Removed(std::vector<RemovedLeftover> removed) {
  LeftoverReport report;
  // A hand-built report has to set the total itself. The sum is taken before the move below, which
  // would leave nothing to add up.
  for (const RemovedLeftover& r : removed) report.removed_bytes += r.bytes;
  report.removed = std::move(removed);
  return report;
}

struct LinesCase {
  std::string name;
  LeftoverReport report;
  std::vector<std::string> lines;
};

void PrintTo(const LinesCase& c, std::ostream* out) { *out << c.name; }

class LeftoverLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(LeftoverLinesTest, SaysWhatWasRemovedAndWhatWasNot) {
  const LinesCase& c = GetParam();
  EXPECT_EQ(LeftoverLines("ServerData", c.report), c.lines);
}

std::vector<LinesCase> LinesCases() {
  LeftoverReport failed = Removed({{"temp_0.csv", 2048}});
  failed.failed = {{"temp_1.csv", EACCES}, {"CacheXML.xml.tmp", EBUSY}};
  LeftoverReport kept;
  kept.kept = {{"temp_3.csv", true}, {"temp_5.csv", false}};
  LeftoverReport unlisted;
  // EACCES and not ENOENT, because a missing directory is expected to print nothing.
  unlisted.list_error = EACCES;
  LeftoverReport unflushed = Removed({{"temp_journal.log", 16}});
  unflushed.sync_error = EIO;
  // Sizes go in steps of 1000 with one decimal, and rounding can lift the unit. 985,000,000 +
  // 150,000 + 50,000 gives 985.2 MB; 999,949 gives 999.9 kB, but 999,950 would round to 1000.0 kB
  // and so becomes 1.0 MB. Below 1000 the count is exact. Ten names are listed at most, so twelve
  // files end in "and 2 more". The error texts are those of the C library on Linux.
  return {
      {"Nothing", {}, {}},
      {"OneByte",
       Removed({{"temp_0.csv", 1}}),
       {"Removed 1 leftover file from ServerData (1 byte): temp_0.csv"}},
      {"ThreeKinds",
       Removed({{"temp_0.csv", 985'000'000},
                {"CacheXML.xml.tmp", 150'000},
                {"temp_journal.log", 50'000}}),
       {"Removed 3 leftover files from ServerData (985.2 MB): temp_0.csv, CacheXML.xml.tmp, "
        "temp_journal.log"}},
      {"TenNamed",
       Removed(Rewrites(10, 100)),
       {"Removed 10 leftover files from ServerData (1.0 kB): temp_0.csv, temp_1.csv, temp_2.csv, "
        "temp_3.csv, temp_4.csv, temp_5.csv, temp_6.csv, temp_7.csv, temp_8.csv, temp_9.csv"}},
      {"MoreThanTen",
       Removed(Rewrites(12, 0)),
       {"Removed 12 leftover files from ServerData (0 bytes): temp_0.csv, temp_1.csv, temp_2.csv, "
        "temp_3.csv, temp_4.csv, temp_5.csv, temp_6.csv, temp_7.csv, temp_8.csv, temp_9.csv "
        "and 2 more"}},
      {"Bytes",
       Removed({{"temp_0.csv", 999}}),
       {"Removed 1 leftover file from ServerData (999 bytes): temp_0.csv"}},
      {"Kilobytes",
       Removed({{"temp_0.csv", 999'949}}),
       {"Removed 1 leftover file from ServerData (999.9 kB): temp_0.csv"}},
      {"RoundedUpToMegabytes",
       Removed({{"temp_0.csv", 999'950}}),
       {"Removed 1 leftover file from ServerData (1.0 MB): temp_0.csv"}},
      {"Terabytes",
       Removed({{"temp_0.csv", 2'500'000'000'000}}),
       {"Removed 1 leftover file from ServerData (2.5 TB): temp_0.csv"}},
      {"Failed",
       failed,
       {"Removed 1 leftover file from ServerData (2.0 kB): temp_0.csv",
        "Could not remove leftover ServerData/temp_1.csv: Permission denied",
        "Could not remove leftover ServerData/CacheXML.xml.tmp: Device or resource busy"}},
      {"Kept",
       kept,
       {"Left ServerData/temp_3.csv in place: it is a directory",
        "Left ServerData/temp_5.csv in place: it is not a regular file"}},
      {"NotListed",
       unlisted,
       {"Could not look for leftover files in ServerData: Permission denied"}},
      {"NotFlushed",
       unflushed,
       {"Removed 1 leftover file from ServerData (16 bytes): temp_journal.log",
        "Could not flush ServerData after removing leftover files: Input/output error"}},
  };
}

// The row's name becomes the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Reports, LeftoverLinesTest, ::testing::ValuesIn(LinesCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kv
