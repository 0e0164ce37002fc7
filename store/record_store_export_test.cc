// Tests of reading the record files beside the store: every change the store makes in place
// waits for a reader that holds the file, a reader waits for a change in progress, the length
// a reader takes leaves out an append cut short, and the names of record files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "store/record_export.h"
#include "store/record_store.h"
#include "store/test_data_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing_support::DataDir;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Long enough for a step that does not wait to be done many times over.
constexpr auto kWaitingShows = std::chrono::milliseconds(200);

// Runs `step` on a thread of its own, and tells whether it has returned.
class Background {
 public:
  explicit Background(std::function<void()> step)
      : thread_([this, step = std::move(step)] {
          step();
          done_ = true;
        }) {}
  ~Background() { thread_.join(); }

  bool done() const { return done_; }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// The store changes a record file in place only while no reader holds it.

struct InPlaceChange {
  std::string name;
  std::string initial;  // the record file before
  std::function<void(RecordStore&)> change;
  std::string final;  // the record file after
};

void PrintTo(const InPlaceChange& c, std::ostream* os) { *os << c.name; }

class StoreWaitsForReadersTest : public testing::TestWithParam<InPlaceChange> {};

TEST_P(StoreWaitsForReadersTest, ChangesNothingWhileAReaderHoldsTheFile) {
  const InPlaceChange& c = GetParam();
  DataDir dir;
  WriteFile(dir.record(0), c.initial);
  RecordStore store(1, dir.data());
  std::optional<Background> changing;
  {
    const UniqueFd reader = OpenFile(dir.record(0), O_RDONLY);
    const FileLock held(reader.get(), FileLock::Mode::kShared);
    ASSERT_TRUE(held.held());
    changing.emplace([&] { c.change(store); });
    std::this_thread::sleep_for(kWaitingShows);
    EXPECT_FALSE(changing->done());
    EXPECT_EQ(ReadFile(dir.record(0)), c.initial);
  }
  changing.reset();  // joins
  EXPECT_EQ(ReadFile(dir.record(0)), c.final);
}

std::vector<InPlaceChange> InPlaceChanges() {
  const std::string cut_short = "b," + std::string(4096 - 4 - 2, 'v');  // ends at 4096 bytes
  return {
      {"AppendOfANewKey", "a,1\n",
       [](RecordStore& s) { EXPECT_EQ(s.writeRecordToFile("b", "2"), StoreResult::kOk); },
       "a,1\nb,2\n"},
      {"AppendOfABatch", "a,1\n",
       [](RecordStore& s) {
         const std::vector<RecordWrite> writes = {{.key = "b", .value = "2"},
                                                  {.key = "c", .value = "3"}};
         std::vector<StoreResult> results(writes.size());
         s.ApplyBatch(writes, results);
       },
       "a,1\nb,2\nc,3\n"},
      {"LineFeedOfADelete", "a,1",
       [](RecordStore& s) { EXPECT_EQ(s.delRecord("x"), StoreResult::kNotFound); }, "a,1\n"},
      {"CutOfAnAppendCutShort", "a,1\n" + cut_short,
       [](RecordStore& s) { EXPECT_EQ(s.restoreFromFile("a").value, "1"); }, "a,1\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(Changes, StoreWaitsForReadersTest, testing::ValuesIn(InPlaceChanges()),
                         [](const auto& info) { return info.param.name; });

// A rewrite goes to a new file, so a reader that holds the old one does not hold it up, and
// keeps the old bytes.
TEST(StoreWaitsForReadersTest, RewriteDoesNotWaitAndTheReaderKeepsTheOldFile) {
  DataDir dir;
  WriteFile(dir.record(0), "a,1\nb,2\n");
  RecordStore store(1, dir.data());
  std::optional<ExportFile> reader = ExportFile::Open(dir.record(0));
  ASSERT_TRUE(reader);
  const FileLock held(reader->fd(), FileLock::Mode::kShared);
  EXPECT_EQ(store.writeRecordToFile("a", "9"), StoreResult::kOk);
  EXPECT_EQ(ReadFile(dir.record(0)), "b,2\na,9\n");
  std::string old;
  ASSERT_TRUE(ReadExactlyAt(reader->fd(), 0, reader->length(), old));
  EXPECT_EQ(old, "a,1\nb,2\n");
}

// ---------------------------------------------------------------------------------------
// ExportFile: what a reader takes of a file.

TEST(ExportFileTest, WaitsForAChangeInProgressAndSeesItWhole) {
  DataDir dir;
  WriteFile(dir.record(0), "a,1\n");
  const UniqueFd writer = OpenFile(dir.record(0), O_WRONLY | O_APPEND);
  std::optional<ExportFile> opened;
  std::optional<Background> opening;
  {
    const FileLock held(writer.get(), FileLock::Mode::kExclusive);
    ASSERT_TRUE(held.held());
    ASSERT_TRUE(WriteAll(writer.get(), "b,"));  // half a line, as a long write passes
    opening.emplace([&] { opened = ExportFile::Open(dir.record(0)); });
    std::this_thread::sleep_for(kWaitingShows);
    EXPECT_FALSE(opening->done());
    ASSERT_TRUE(WriteAll(writer.get(), "2\n"));
  }
  opening.reset();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->length(), 8u);
}

TEST(ExportFileTest, LengthLeavesOutAnAppendCutShort) {
  struct Case {
    std::string name;
    std::string file;
    std::uint64_t length;
  };
  const std::string line = "a,1\n";
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"whole lines", line + line, 8},
      {"open last line, not at a page boundary", line + "b,2", 7},
      {"open last line at 4096 bytes", line + "b," + std::string(4096 - 6, 'v'), 4},
      {"a line feed at 4096 bytes", line + "b," + std::string(4096 - 7, 'v') + "\n", 4096},
      {"one open line of 8192 bytes", std::string(8192, 'v'), 0},
      // The line feed before the open line stands further back than one step of the search.
      {"open last line of 100 KiB", line + std::string(25 * 4096 - 4, 'v'), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir dir;
    WriteFile(dir.record(0), c.file);
    const std::optional<ExportFile> file = ExportFile::Open(dir.record(0));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->length(), c.length);
  }
}

TEST(ExportFileTest, NothingThereOrADirectory) {
  DataDir dir;
  errno = 0;
  EXPECT_FALSE(ExportFile::Open(dir.record(0)));
  EXPECT_EQ(errno, ENOENT);
  fs::create_directory(dir.record(1));
  errno = 0;
  EXPECT_FALSE(ExportFile::Open(dir.record(1)));
  EXPECT_EQ(errno, EISDIR);
}

// A file that ends before its length is a read error, and the pair it was in stays open, so
// that the document does not pass for whole.
TEST(ExportWriterTest, FileShorterThanItsLengthFailsWithThePairLeftOpen) {
  DataDir dir;
  WriteFile(dir.record(0), "a,1\nb,22\n");
  const std::optional<ExportFile> file = ExportFile::Open(dir.record(0));
  ASSERT_TRUE(file);
  fs::resize_file(dir.record(0), 6);  // "a,1\nb,"
  const UniqueFd out = OpenFile(dir.root() / "export.xml", O_WRONLY | O_CREAT | O_TRUNC);
  ExportWriter writer(out.get());
  errno = 0;
  EXPECT_FALSE(writer.Add(*file));
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(writer.Finish());
  const std::optional<std::string> document = ReadFile(dir.root() / "export.xml");
  ASSERT_TRUE(document);
  EXPECT_TRUE(document->ends_with("<Value>\u200B\t</KVStore>")) << *document;
}

// ---------------------------------------------------------------------------------------
// Names of record files.

TEST(RecordFileNamesTest, OnlyExactNamesAreRecordFiles) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"kvstore_setid_0.csv", 0},
      {"kvstore_setid_17.csv", 17},
      {"kvstore_setid_2147483646.csv", 2147483646},
      {"kvstore_setid_2147483647.csv", std::nullopt},  // one more would be no int
      {"kvstore_setid_99999999999.csv", std::nullopt},
      {"kvstore_setid_07.csv", std::nullopt},
      {"kvstore_setid_00.csv", std::nullopt},
      {"kvstore_setid_+7.csv", std::nullopt},
      {"kvstore_setid_-7.csv", std::nullopt},
      {"kvstore_setid_ 7.csv", std::nullopt},
      {"kvstore_setid_.csv", std::nullopt},
      {"kvstore_setid_7.csv.tmp", std::nullopt},
      {"kvstore_setid_7.CSV", std::nullopt},
      {"xkvstore_setid_7.csv", std::nullopt},
      {"temp_7.csv", std::nullopt},
  };
  for (const auto& [name, set] : cases) {
    EXPECT_EQ(RecordFileSet(name), set) << name;
    if (set) {
      EXPECT_EQ(RecordFilePath("dir", *set), "dir/" + name);
    }
  }
}

TEST(RecordFileNamesTest, ListsTheSetsOfTheRecordFilesInOrder) {
  DataDir dir;
  for (const int set : {12, 0, 3}) WriteFile(dir.record(set), "");
  fs::create_directory(dir.record(5));  // the name counts, whatever stands there
  WriteFile(dir.data() / "kvstore_setid_04.csv", "");
  WriteFile(dir.temp(9), "");
  EXPECT_EQ(ListRecordSets(dir.data()), (std::vector<int>{0, 3, 5, 12}));
  errno = 0;
  EXPECT_FALSE(ListRecordSets(dir.root() / "Missing"));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace kv
