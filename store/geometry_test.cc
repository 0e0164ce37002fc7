// Tests of the geometry check of the record files and of the rehash that moves their lines,
// killed at every step.
#include "store/geometry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/fault_file_system.h"
#include "base/file_system.h"
#include "base/temp_dir.h"
#include "store/file_names.h"
#include "store/test_data_dir.h"

namespace kv {
namespace {

using testing_support::DataDir;
using testing_support::ReadFile;
using testing_support::WriteFile;
using NameLoss = FaultFileSystem::NameLoss;
using Op = FaultFileSystem::Op;

// The record files of a data directory, by set.
using Files = std::map<int, std::string>;

// The line of a key of `length` bytes, told apart from the other keys of that length by `id`.
std::string Line(std::size_t length, char id, std::string_view value = "v") {
  std::string key(length, 'k');
  key[0] = id;
  return key + "," + std::string(value) + "\n";
}

void Lay(const DataDir& dir, const Files& files) {
  for (const auto& [set, bytes] : files) WriteFile(dir.record(set), bytes);
}

Files RecordFiles(const DataDir& dir) {
  Files files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.data())) {
    if (const std::optional<int> set = RecordFileSet(entry.path().filename().string())) {
      files[*set] = ReadFile(entry.path()).value_or("<unreadable>");
    }
  }
  return files;
}

std::vector<std::string> TempFiles(const DataDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.data())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kTempFilePrefix)) names.push_back(name);
  }
  return names;
}

// Written by a server with 4 sets: keys of 1 to 13 bytes, and a line of commas, whose key token
// is its line feed.
const Files kUnder4 = {
    {0, Line(4, 'a') + Line(8, 'b') + Line(12, 'c')},
    {1, Line(1, 'd') + ",,\n" + Line(5, 'e') + Line(9, 'f') + Line(13, 'g')},
    {2, Line(2, 'h') + Line(6, 'i')},
    {3, Line(3, 'j')},
};
// The same lines where a server with 8 sets looks for them.
const Files kUnder8 = {
    {0, Line(8, 'b')},
    {1, Line(1, 'd') + ",,\n" + Line(9, 'f')},
    {2, Line(2, 'h')},
    {3, Line(3, 'j')},
    {4, Line(4, 'a') + Line(12, 'c')},
    {5, Line(5, 'e') + Line(13, 'g')},
    {6, Line(6, 'i')},
};
// kUnder8 moved back to 4 sets: each file's own lines, then those it takes, by file.
const Files kBackUnder4 = {
    {0, Line(8, 'b') + Line(4, 'a') + Line(12, 'c')},
    {1, Line(1, 'd') + ",,\n" + Line(9, 'f') + Line(5, 'e') + Line(13, 'g')},
    {2, Line(2, 'h') + Line(6, 'i')},
    {3, Line(3, 'j')},
};

// A line of `key` whose value pads the file to 4096 bytes, when `before` bytes stand before it
// and `after` after it: then a last line without line feed is an append cut short where the
// kernel stops a write.
std::string PaddedLine(std::size_t before, std::string_view key, std::size_t after) {
  std::string line(key);
  line += ',';
  line.append(4096 - before - line.size() - 1 - after, 'p');
  return line + "\n";
}

// 16 files, each holding one key 16 bytes longer than its number.
Files Under16() {
  Files files;
  for (int set = 0; set < 16; ++set) files[set] = Line(static_cast<std::size_t>(set) + 16, 'm');
  return files;
}

struct CheckCase {
  std::string name;
  int sets;
  Files files;
  std::string warning;  // after "Warning: record files in <data dir>"; empty: nothing to say
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class CheckGeometryTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckGeometryTest, SaysWhichFilesHideKeysAndWhoWroteThem) {
  const CheckCase& c = GetParam();
  DataDir dir;
  Lay(dir, c.files);
  const std::string data = dir.data().string();
  const std::optional<std::string> warning = CheckGeometry(data, c.sets);
  if (c.warning.empty()) {
    EXPECT_FALSE(warning.has_value()) << *warning;
  } else {
    EXPECT_EQ(warning, "Warning: record files in " + data + c.warning);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CheckGeometryTest,
    ::testing::Values(
        CheckCase{"RightGeometry", 4, kUnder4, ""},
        CheckCase{"RightGeometryOfMoreSets", 8, kUnder8, ""},
        CheckCase{"NoRecordFiles", 4, {}, ""},
        CheckCase{"FilesBeyondTheSets", 4, kUnder8,
                  " were written under sets 8, not 4: kvstore_setid_4.csv, kvstore_setid_5.csv, "
                  "kvstore_setid_6.csv; keys in them are not found under sets 4 (--rehash moves "
                  "them)"},
        CheckCase{"FilesOfFewerSets", 8, kUnder4,
                  " were written under sets 4, not 8: kvstore_setid_0.csv, kvstore_setid_1.csv, "
                  "kvstore_setid_2.csv; keys in them are not found under sets 8 (--rehash moves "
                  "them)"},
        CheckCase{"ManyFilesAreCounted", 2, Under16(),
                  " were written under sets 16, not 2: kvstore_setid_2.csv, kvstore_setid_3.csv, "
                  "kvstore_setid_4.csv, kvstore_setid_5.csv, kvstore_setid_6.csv and 9 more; keys "
                  "in them are not found under sets 2 (--rehash moves them)"},
        CheckCase{"LineInTheWrongFile", 4, {{1, Line(1, 'd') + Line(5, 'e') + Line(2, 'x')}},
                  " fit neither sets 4 nor any other number of sets: kvstore_setid_1.csv; keys in "
                  "them are not found under sets 4 (--rehash moves them)"},
        CheckCase{"KeyShorterThanItsFileNumber", 4, {{1, Line(1, 'd')}, {5, Line(3, 'x')}},
                  " fit neither sets 4 nor any other number of sets: kvstore_setid_5.csv; keys in "
                  "them are not found under sets 4 (--rehash moves them)"},
        CheckCase{"LastLineWithoutLineFeedCounts", 4, {{1, "d,1\nbb,2"}},
                  " fit neither sets 4 nor any other number of sets: kvstore_setid_1.csv; keys in "
                  "them are not found under sets 4 (--rehash moves them)"},
        // The store cuts a torn append off; a last line without comma is "abc\n" once its file
        // is rewritten, a key of 4 bytes; a line of commas has the key "\n".
        CheckCase{"LinesAsTheStoreReadsThem",
                  4,
                  {{0, Line(4, 'a') + "abc"},
                   {1, ",,\n,"},
                   {2, PaddedLine(0, "hh", 8) + "xxx,torn"}},
                  ""}),
    [](const auto& info) { return info.param.name; });

TEST(CheckGeometryTest, MissingDataDirectoryHasNothingToSay) {
  DataDir dir;
  EXPECT_FALSE(CheckGeometry((dir.root() / "nowhere").string(), 4).has_value());
}

struct RehashCase {
  std::string name;
  int sets;
  Files before;
  Files after;
  // The counts: lines moved, duplicate lines dropped, files written, files removed.
  std::array<std::uint64_t, 4> counts;
};

std::array<std::uint64_t, 4> CountsOf(const RehashReport& report) {
  return {report.lines_moved, report.lines_dropped, report.files_written, report.files_removed};
}

void PrintTo(const RehashCase& c, std::ostream* out) { *out << c.name; }

class RehashTest : public ::testing::TestWithParam<RehashCase> {};

TEST_P(RehashTest, MovesEveryLineToItsOwnFileOnce) {
  const RehashCase& c = GetParam();
  DataDir dir;
  Lay(dir, c.before);
  const std::string data = dir.data().string();

  const RehashReport report = Rehash(data, c.sets);
  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_EQ(RecordFiles(dir), c.after);
  EXPECT_EQ(CountsOf(report), c.counts);
  EXPECT_TRUE(TempFiles(dir).empty());
  const std::optional<std::string> warning = CheckGeometry(data, c.sets);
  EXPECT_FALSE(warning.has_value()) << *warning;

  // A second run finds nothing to move.
  const RehashReport again = Rehash(data, c.sets);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(RecordFiles(dir), c.after);
  EXPECT_EQ(CountsOf(again), (std::array<std::uint64_t, 4>{}));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RehashTest,
    ::testing::Values(
        RehashCase{"ToMoreSets", 8, kUnder4, kUnder8,
                   {5, 0, 6, 0}},
        RehashCase{"ToFewerSets", 4, kUnder8, kBackUnder4,
                   {5, 0, 3, 3}},
        RehashCase{"NothingToMove", 4, kUnder4, kUnder4, {0, 0, 0, 0}},
        // The line in the key's own file was written by a server with these sets.
        RehashCase{"KeyInItsOwnFileKeepsThatLine",
                   8,
                   {{1, Line(5, 'e', "old") + Line(1, 'd')}, {5, Line(5, 'e', "new")}},
                   {{1, Line(1, 'd')}, {5, Line(5, 'e', "new")}},
                   {0, 1, 1, 0}},
        RehashCase{"KeyInTwoOtherFilesKeepsTheFirstFound",
                   8,
                   {{1, Line(13, 'g', "first")}, {13, Line(13, 'g', "second")}},
                   {{5, Line(13, 'g', "first")}},
                   {1, 1, 1, 2}},
        RehashCase{"LastLineWithoutLineFeedGetsOne",
                   8,
                   {{1, "d,1\neeeee,2"}, {5, "fffff,3"}},
                   {{1, "d,1\n"}, {5, "fffff,3\neeeee,2\n"}},
                   {1, 0, 2, 0}},
        RehashCase{"TornAppendIsDropped",
                   8,
                   {{2, Line(6, 'i') + PaddedLine(Line(6, 'i').size(), "hh", 8) + "xxxxxx,t"}},
                   {{2, PaddedLine(Line(6, 'i').size(), "hh", 8)}, {6, Line(6, 'i')}},
                   {1, 0, 2, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(RehashTest, MissingDataDirectoryHoldsNothingToMove) {
  DataDir dir;
  const RehashReport report = Rehash((dir.root() / "nowhere").string(), 4);
  EXPECT_TRUE(report.ok) << report.error;
  EXPECT_EQ(report.files_written, 0u);
}

TEST(RehashTest, SummaryGivesTheCounts) {
  RehashReport report;
  report.lines_moved = 5;
  report.lines_dropped = 1;
  report.files_written = 6;
  EXPECT_EQ(RehashSummary("ServerData", 8, report),
            "Rehashed ServerData under sets 8: 5 lines moved, 1 duplicate line dropped, 6 files "
            "written, 0 files removed");
}

// A rehash whose files hold a key twice: once where the old geometry put it, and once in its
// own file under the new one, where a server with the new geometry wrote it again.
struct CutCase {
  std::string name;
  int sets;
  Files before;
  Files after;
};

std::vector<CutCase> CutCases() {
  CutCase more{"ToMoreSets", 8, kUnder4, kUnder8};
  more.before[5] = Line(5, 'e', "new");
  more.after[5] = Line(5, 'e', "new") + Line(13, 'g');
  CutCase fewer{"ToFewerSets", 4, kUnder8, kBackUnder4};
  fewer.before[1] += Line(5, 'e', "new");
  fewer.after[1] = Line(1, 'd') + ",,\n" + Line(9, 'f') + Line(5, 'e', "new") + Line(13, 'g');
  return {more, fewer};
}

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class RehashPowerCutTest : public ::testing::TestWithParam<std::tuple<CutCase, NameLoss>> {};

// The power goes before each change the rehash makes, in turn; the next run finishes the job
// and leaves what a run without the cut leaves: every key once, in its own file, with the
// value of the line that stood there.
TEST_P(RehashPowerCutTest, RerunAfterACutAtEveryStepLosesNoKey) {
  const auto& [c, names] = GetParam();
  bool finished = false;
  for (std::uint64_t changes = 1; !finished; ++changes) {
    ASSERT_LT(changes, 1000u) << "the rehash never ends";
    DataDir dir;
    Lay(dir, c.before);
    const std::string data = dir.data().string();
    FaultFileSystem faulty(data);
    {
      const FileSystemOverride use(faulty);
      faulty.CutAfter(changes, names);
      const RehashReport cut_short = Rehash(data, c.sets);
      finished = !faulty.cut();
      EXPECT_EQ(cut_short.ok, finished) << cut_short.error;
    }
    const RehashReport rerun = Rehash(data, c.sets);
    ASSERT_TRUE(rerun.ok) << rerun.error;
    ASSERT_EQ(RecordFiles(dir), c.after) << "cut before change " << changes;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RehashPowerCutTest,
    ::testing::Combine(::testing::ValuesIn(CutCases()),
                       ::testing::Values(NameLoss::kRevert, NameLoss::kKeep,
                                         NameLoss::kKeepUnlinks)),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" +
             std::string(FaultFileSystem::NameOf(std::get<1>(info.param)));
    });

struct FailureCase {
  std::string name;
  Op op;
  std::string names;  // what the error names; "{data}" stands for the data directory
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class RehashFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The first operation of a kind fails: the error names the file, no temporary file stays, and
// the next run finishes the job.
TEST_P(RehashFailureTest, FailedStepIsReportedAndFinishedByTheNextRun) {
  const FailureCase& c = GetParam();
  DataDir dir;
  Lay(dir, kUnder8);
  const std::string data = dir.data().string();
  {
    // Held as the server holds it, so that the failure falls on a file of it.
    const Directory held(data);
    ASSERT_GE(held.fd(), 0);
    FaultFileSystem faulty(data);
    const FileSystemOverride use(faulty);
    faulty.FailNext(c.op, 1);
    const RehashReport failed = Rehash(held, 4);
    EXPECT_FALSE(failed.ok);
    std::string names = c.names;
    if (const std::size_t at = names.find("{data}"); at != std::string::npos) {
      names.replace(at, 6, data);
    }
    EXPECT_NE(failed.error.find(names), std::string::npos) << failed.error;
  }
  EXPECT_TRUE(TempFiles(dir).empty());
  const RehashReport rerun = Rehash(data, 4);
  ASSERT_TRUE(rerun.ok) << rerun.error;
  EXPECT_EQ(RecordFiles(dir), kBackUnder4);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, RehashFailureTest,
    ::testing::Values(FailureCase{"List", Op::kList, "cannot list {data}: "},
                      FailureCase{"Open", Op::kOpen, "kvstore_setid_0.csv"},
                      FailureCase{"Read", Op::kRead, "kvstore_setid_0.csv"},
                      FailureCase{"Write", Op::kWrite, "temp_0.csv"},
                      FailureCase{"SyncFile", Op::kSyncFile, "temp_0.csv"},
                      FailureCase{"Rename", Op::kRename, "kvstore_setid_0.csv"},
                      FailureCase{"SyncDirectory", Op::kSyncDirectory, "cannot flush {data}: "},
                      FailureCase{"Unlink", Op::kUnlink, "kvstore_setid_4.csv"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kv
