// Tests of the record store: its files byte for byte, its results, its failures, and a
// randomized comparison with the line-by-line algorithm the files are defined by.
#include "store/record_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "base/file.h"
#include "store/literal_store.h"
#include "store/test_data_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing_support::DataDir;
using testing_support::LiteralStore;
using testing_support::ReadFile;
using testing_support::ReplaceFile;
using testing_support::WriteFile;

// ---------------------------------------------------------------------------------------
// Behaviour of single operations, on a store of one set (every key in record file 0).

enum class Op { kWrite, kDelete, kLookup };

struct Step {
  Op op;
  std::string key;
  std::string value;  // written, or expected from a lookup
  StoreResult result;
};

struct EdgeCase {
  std::string name;
  std::optional<std::string> initial;  // record file before the steps; none: no file
  std::vector<Step> steps;
  std::optional<std::string> final;  // record file after the steps; none: no file
};

Step Write(std::string key, std::string value, StoreResult result = StoreResult::kOk) {
  return {Op::kWrite, std::move(key), std::move(value), result};
}
Step Delete(std::string key, StoreResult result) {
  return {Op::kDelete, std::move(key), "", result};
}
Step Lookup(std::string key, std::string value) {
  return {Op::kLookup, std::move(key), std::move(value), StoreResult::kOk};
}
Step LookupMiss(std::string key) {
  return {Op::kLookup, std::move(key), "", StoreResult::kNotFound};
}

const std::string kLongKey(256, 'k');
const std::string kLongValue(262144, 'v');

std::vector<EdgeCase> EdgeCases() {
  using R = StoreResult;
  return {
      {"FirstWriteCreatesTheFile", std::nullopt, {Write("apple", "red")}, "apple,red\n"},
      {"RewriteMovesTheLineToTheEnd",
       "a,1\nb,2\nc,3\n",
       {Write("a", "9"), Lookup("a", "9")},
       "b,2\nc,3\na,9\n"},
      {"RewriteOfTheLastLine", "a,1\nb,2\n", {Write("b", "3")}, "a,1\nb,3\n"},
      {"DeleteRemovesTheLine",
       "a,1\nb,2\nc,3\n",
       {Delete("b", R::kOk), LookupMiss("b")},
       "a,1\nc,3\n"},
      {"DeleteRemovesEveryLineOfTheKey", "a,1\nb,2\na,3\n", {Delete("a", R::kOk)}, "b,2\n"},
      {"DeleteOfTheOnlyLineLeavesAnEmptyFile", "a,1\n", {Delete("a", R::kOk)}, ""},
      {"DeleteOfAMissingKeyOnlyTerminatesTheLastLine",
       "a,1\nb,2",
       {Delete("c", R::kNotFound)},
       "a,1\nb,2\n"},
      {"NoRecordFile", std::nullopt, {Delete("a", R::kNotFound), LookupMiss("a")}, std::nullopt},
      {"EmptyValueIsNoValue", "k,\nx,1\n", {LookupMiss("k"), Delete("x", R::kOk)}, "k,\n"},
      {"WriteOfAnEmptyValue", std::nullopt, {Write("k", ""), LookupMiss("k")}, "k,\n"},
      {"KeyWithACommaReadsAsAnotherKey",
       std::nullopt,
       {Write("a,b", "c"), LookupMiss("a,b"), Lookup("a", "b,c"), Delete("a,b", R::kNotFound),
        Write("a,b", "c")},
       "a,b,c\na,b,c\n"},
      {"EmptyKeyIsNeverFound",
       std::nullopt,
       {Write("", "v"), Write("", "v"), LookupMiss(""), Delete("", R::kNotFound)},
       ",v\n,v\n"},
      {"ValueWithCommasIsWhole", std::nullopt, {Write("k", "a,b"), Lookup("k", "a,b")}, "k,a,b\n"},
      {"LongestRecord",
       std::nullopt,
       {Write(kLongKey, kLongValue), Lookup(kLongKey, kLongValue)},
       kLongKey + "," + kLongValue + "\n"},
      {"FirstLineOfAKeyDecides", "a,1\na,2\n", {Lookup("a", "1")}, "a,1\na,2\n"},
      {"LastLineWithoutLineFeed",
       "a,1\nb,2",
       {Lookup("b", "2"), Write("c", "3")},
       "a,1\nb,2\nc,3\n"},
      {"RewriteTerminatesAKeptLastLine", "a,1\nb,2", {Write("a", "3")}, "b,2\na,3\n"},
      {"DeleteOfAnOpenLastLine", "a,1\nb,2", {Delete("b", R::kOk)}, "a,1\n"},
      {"TerminatedLastLineKeysOnItsLineFeed",
       "a,1\nabc",
       {Write("z", "1"), Delete("abc", R::kNotFound), Delete("abc\n", R::kOk)},
       "a,1\nz,1\n"},
      {"OpenLastLineKeysWithoutLineFeed", "a,1\nabc", {Delete("abc", R::kOk)}, "a,1\n"},
      {"ValueWithALineFeedMakesTwoLines",
       std::nullopt,
       {Write("k", "1\nm,2"), Lookup("k", "1"), Lookup("m", "2"), Write("m", "3")},
       "k,1\nm,3\n"},
  };
}

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class RecordStoreEdgeTest : public testing::TestWithParam<EdgeCase> {};

TEST_P(RecordStoreEdgeTest, FilesAndResults) {
  const EdgeCase& c = GetParam();
  DataDir dir;
  if (c.initial) WriteFile(dir.record(0), *c.initial);
  RecordStore store(1, dir.data());

  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " key '" + step.key.substr(0, 20) + "'");
    switch (step.op) {
      case Op::kWrite:
        EXPECT_EQ(store.writeRecordToFile(step.key, step.value), step.result);
        break;
      case Op::kDelete:
        EXPECT_EQ(store.delRecord(step.key), step.result);
        break;
      case Op::kLookup: {
        const StoredValue found = store.restoreFromFile(step.key);
        EXPECT_EQ(found.result, step.result);
        if (step.result == StoreResult::kOk) {
          EXPECT_TRUE(found.value == step.value);
        }
        break;
      }
    }
  }
  EXPECT_EQ(ReadFile(dir.record(0)), c.final);
  EXPECT_FALSE(fs::exists(dir.temp(0)));
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordStoreEdgeTest, testing::ValuesIn(EdgeCases()),
                         [](const auto& info) { return info.param.name; });

TEST(RecordStoreTest, KeysGoToTheFileOfTheirLength) {
  DataDir dir;
  RecordStore store(4, dir.data());
  EXPECT_EQ(store.getFileName("apple", "ServerData/kvstore_setid_"),
            "ServerData/kvstore_setid_1.csv");
  EXPECT_EQ(store.getFileName("", "ServerData/temp_"), "ServerData/temp_0.csv");
  EXPECT_EQ(store.writeRecordToFile("apple", "red"), StoreResult::kOk);
  EXPECT_EQ(store.writeRecordToFile("pear", "green"), StoreResult::kOk);
  EXPECT_EQ(ReadFile(dir.record(1)), "apple,red\n");
  EXPECT_EQ(ReadFile(dir.record(0)), "pear,green\n");
  EXPECT_FALSE(fs::exists(dir.record(2)));
}

// ---------------------------------------------------------------------------------------
// Export.

constexpr std::string_view kExportHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\t<KVStore>\n";

std::string Pair(std::string_view key, std::string_view value) {
  return "\t\t<KVPair>\n\t\t\t<Key>\xE2\x80\x8B" + std::string(key) +
         "</Key>\n\t\t\t<Value>\xE2\x80\x8B" + std::string(value) + "</Value>\n\t\t</KVPair>\n";
}

TEST(RecordStoreExportTest, EmptyStoreIsHeaderAndFooter) {
  DataDir dir;
  RecordStore store(4, dir.data());
  store.dumpToFile(dir.root() / "export.xml");
  const std::optional<std::string> document = ReadFile(dir.root() / "export.xml");
  EXPECT_EQ(document, std::string(kExportHeader) + "\t</KVStore>");
  EXPECT_EQ(document->size(), 61u);
}

TEST(RecordStoreExportTest, EveryLineInSetAndFileOrder) {
  DataDir dir;
  WriteFile(dir.record(0), "k,v\nk,a,b\n");
  WriteFile(dir.record(2), "e,\n,v\n,,\n<&\",\"&>");  // the last line has no line feed
  RecordStore store(3, dir.data());
  store.dumpToFile(dir.root() / "export.xml");
  EXPECT_EQ(ReadFile(dir.root() / "export.xml"),
            std::string(kExportHeader) + Pair("k", "v") + Pair("k", "a,b") + Pair("e", "") +
                Pair("v\n", "") + Pair("\n", "") + Pair("<&\"", "\"&>") + "\t</KVStore>");
}

TEST(RecordStoreExportTest, UnreadableSetIsLeftOut) {
  DataDir dir;
  fs::create_directory(dir.record(0));
  WriteFile(dir.record(1), "a,1\n");
  RecordStore store(2, dir.data());
  store.dumpToFile(dir.root() / "export.xml");
  EXPECT_EQ(ReadFile(dir.root() / "export.xml"),
            std::string(kExportHeader) + Pair("a", "1") + "\t</KVStore>");
}

// ---------------------------------------------------------------------------------------
// Failures: a missing directory, files that cannot be opened, a temporary file in the way.

TEST(RecordStoreFailureTest, MissingDirectory) {
  DataDir dir;
  RecordStore store(1, dir.root() / "Missing");
  const FailureRecorder recorder;
  EXPECT_EQ(store.writeRecordToFile("a", "1"), StoreResult::kIoError);
  EXPECT_EQ(recorder.text(), "\nError opend file\n");
  EXPECT_EQ(store.delRecord("a"), StoreResult::kNotFound);
  EXPECT_EQ(store.restoreFromFile("a").result, StoreResult::kNotFound);
  store.dumpToFile(dir.root() / "export.xml");
  EXPECT_EQ(ReadFile(dir.root() / "export.xml"), std::string(kExportHeader) + "\t</KVStore>");
}

TEST(RecordStoreFailureTest, RecordFileThatCannotBeOpened) {
  DataDir dir;
  fs::create_directory(dir.record(0));  // there, but no file that can be opened
  RecordStore store(1, dir.data());
  const FailureRecorder recorder;
  EXPECT_EQ(store.writeRecordToFile("a", "1"), StoreResult::kIoError);
  EXPECT_EQ(recorder.text(), "\nError opend file\n");
  EXPECT_EQ(store.delRecord("a"), StoreResult::kIoError);
  EXPECT_EQ(store.restoreFromFile("a").result, StoreResult::kIoError);
}

TEST(RecordStoreFailureTest, TemporaryFileThatCannotBeCreated) {
  DataDir dir;
  WriteFile(dir.record(0), "a,1\nb,2");
  fs::create_directories(dir.temp(0) / "held");  // a directory that is not empty stays
  RecordStore store(1, dir.data());

  // Cutting a line out needs the temporary file: refused, and the file stays as it was.
  EXPECT_EQ(store.writeRecordToFile("a", "9"), StoreResult::kIoError);
  EXPECT_EQ(store.delRecord("a"), StoreResult::kIoError);
  EXPECT_EQ(ReadFile(dir.record(0)), "a,1\nb,2");
  EXPECT_EQ(store.restoreFromFile("a").value, "1");

  // Nothing to cut: no temporary file is needed.
  EXPECT_EQ(store.delRecord("c"), StoreResult::kNotFound);
  EXPECT_EQ(store.writeRecordToFile("c", "3"), StoreResult::kOk);
  EXPECT_EQ(ReadFile(dir.record(0)), "a,1\nb,2\nc,3\n");
}

TEST(RecordStoreFailureTest, LeftoverTemporaryFileChangesNothing) {
  DataDir dir;
  WriteFile(dir.record(0), "a,1\nb,2\n");
  WriteFile(dir.temp(0), "a,stale\nz,9\n");
  RecordStore store(1, dir.data());
  EXPECT_EQ(store.restoreFromFile("z").result, StoreResult::kNotFound);
  EXPECT_EQ(store.writeRecordToFile("c", "3"), StoreResult::kOk);
  EXPECT_EQ(store.delRecord("a"), StoreResult::kOk);
  EXPECT_EQ(ReadFile(dir.record(0)), "b,2\nc,3\n");
  EXPECT_FALSE(fs::exists(dir.temp(0)));
}

// The descriptors this process has open.
std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// The sets of `dir` whose record files this process has open, in order, once for each
// descriptor (a replaced file that waits to be closed no longer has the record file's name).
std::vector<int> RecordFilesOpen(const DataDir& dir) {
  std::vector<int> sets;
  const std::string prefix = (dir.data() / "kvstore_setid_").string();
  std::error_code error;
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
    const std::string target = fs::read_symlink(fd.path(), error).string();
    if (error || !target.starts_with(prefix) || !target.ends_with(".csv")) continue;
    sets.push_back(std::stoi(target.substr(prefix.size())));
  }
  std::sort(sets.begin(), sets.end());
  return sets;
}

TEST(RecordStoreFailureTest, RecordFileIsNeverMissingDuringRewrites) {
  DataDir dir;
  const std::size_t descriptors_before = OpenDescriptors();
  auto owned_store = std::make_unique<RecordStore>(1, dir.data());
  RecordStore& store = *owned_store;
  ASSERT_EQ(store.writeRecordToFile("keep", "1"), StoreResult::kOk);

  std::atomic<bool> done = false;
  std::atomic<int> missing = 0;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!done) {
      const std::optional<std::string> bytes = ReadFile(dir.record(0));
      if (!bytes) {
        ++missing;
      } else if (bytes->find("keep,1\n") == std::string::npos) {
        ++torn;
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(store.writeRecordToFile("x", std::to_string(i)), StoreResult::kOk);
  }
  done = true;
  reader.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(torn, 0);
  // Every replaced record file has been closed, and the last one with the store.
  owned_store.reset();
  EXPECT_EQ(OpenDescriptors(), descriptors_before);
}

// A connected socket that holds unsent data its peer never reads, with a linger time: closing
// it waits that second out. `peer` keeps the other end open.
UniqueFd LingeringSocket(UniqueFd& peer) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return UniqueFd();
  }
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  peer = UniqueFd(::accept(listener.get(), nullptr, nullptr));
  const std::string chunk(64 * 1024, 'x');
  while (::send(client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
  const linger wait_a_second{.l_onoff = 1, .l_linger = 1};
  ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &wait_a_second, sizeof wait_a_second);
  ::fcntl(client.get(), F_SETFL, 0);  // a blocking close waits for the linger time
  return client;
}

TEST(BackgroundCloserTest, KeepsFewDescriptorsWaitingWhileItIsBehind) {
  const std::size_t descriptors_before = OpenDescriptors();
  UniqueFd peer;
  std::size_t most_waiting = 0;
  {
    BackgroundCloser closer;
    UniqueFd slow = LingeringSocket(peer);
    ASSERT_TRUE(slow.valid() && peer.valid());
    closer.Close(std::move(slow));  // the closing thread is busy for a second from here on
    for (int i = 0; i < 100; ++i) {
      closer.Close(UniqueFd(::open("/dev/null", O_RDONLY)));
      // Open: the peer and what waits to be closed.
      most_waiting = std::max(most_waiting, OpenDescriptors() - descriptors_before - 1);
    }
  }
  EXPECT_LE(most_waiting, BackgroundCloser::kMaxPending + 1);  // the slow one too
  peer.reset();
  EXPECT_EQ(OpenDescriptors(), descriptors_before);
}

TEST(BackgroundCloserTest, WaitUntilClosedReturnsOnceWhatWasQueuedIsClosed) {
  const std::size_t descriptors_before = OpenDescriptors();
  UniqueFd peer;
  BackgroundCloser closer;
  closer.WaitUntilClosed();  // nothing queued: returns at once
  UniqueFd slow = LingeringSocket(peer);
  ASSERT_TRUE(slow.valid() && peer.valid());
  closer.Close(std::move(slow));  // takes a second to close
  for (int i = 0; i < 3; ++i) closer.Close(UniqueFd(::open("/dev/null", O_RDONLY)));
  closer.WaitUntilClosed();
  EXPECT_EQ(OpenDescriptors(), descriptors_before + 1);  // the peer alone
}

// ---------------------------------------------------------------------------------------
// Appends cut short: a process killed while it appends a line may leave the first part of
// the line, which ends where the kernel stopped copying pages.

TEST(RecordStoreCrashTest, LastLineCutAtAPageBoundaryIsCutOff) {
  DataDir dir;
  const std::string cut = "b," + std::string(8192 - 4 - 2, 'v');  // no line feed
  WriteFile(dir.record(0), "a,1\n" + cut);
  RecordStore store(1, dir.data());
  EXPECT_EQ(store.restoreFromFile("b").result, StoreResult::kNotFound);
  EXPECT_EQ(ReadFile(dir.record(0)), "a,1\n");
  EXPECT_EQ(store.restoreFromFile("a").value, "1");
  EXPECT_EQ(store.writeRecordToFile("c", "3"), StoreResult::kOk);
  EXPECT_EQ(ReadFile(dir.record(0)), "a,1\nc,3\n");
}

TEST(RecordStoreCrashTest, LastLineWithoutLineFeedElsewhereIsARecord) {
  DataDir dir;
  const std::string open = "b," + std::string(8193 - 4 - 2, 'v');
  WriteFile(dir.record(0), "a,1\n" + open);
  RecordStore store(1, dir.data());
  EXPECT_EQ(store.restoreFromFile("b").value, open.substr(2));
  EXPECT_EQ(ReadFile(dir.record(0)), "a,1\n" + open);
}

// Kills a process that appends long lines through the store, again and again, at random
// moments; a new store then finds every key whole or not at all, and the file in whole lines.
TEST(RecordStoreCrashTest, KilledWhileAppendingLeavesWholeLines) {
  constexpr int kKeys = 40;
  const std::string value(200000, 'v');
  DataDir dir;
  std::mt19937 rng(7);
  int cut_short = 0;
  for (int attempt = 0; attempt < 30; ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // New keys only, so that every write is an append; the file is removed now and then to
      // bound its size.
      RecordStore store(1, dir.data());
      for (int i = 0;; ++i) {
        if (i % kKeys == 0) ::unlink(dir.record(0).c_str());
        store.writeRecordToFile("k" + std::to_string(i % kKeys), value);
      }
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(200, 5000)(rng));
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);

    const std::optional<std::string> left = ReadFile(dir.record(0));
    if (left && !left->empty() && left->back() != '\n') ++cut_short;
    RecordStore store(1, dir.data());
    for (int k = 0; k < kKeys; ++k) {
      const StoredValue found = store.restoreFromFile("k" + std::to_string(k));
      if (found.result == StoreResult::kOk) {
        EXPECT_TRUE(found.value == value)
            << "attempt " << attempt << ": k" << k << " holds " << found.value.size() << " bytes";
      } else {
        EXPECT_EQ(found.result, StoreResult::kNotFound);
      }
    }
    const std::optional<std::string> after = ReadFile(dir.record(0));
    if (after && !after->empty()) {
      EXPECT_EQ(after->back(), '\n') << "attempt " << attempt;
    }
  }
  RecordProperty("appends_cut_short", cut_short);
}

TEST(RecordStoreTest, SeesChangesMadeBehindItsBack) {
  DataDir dir;
  RecordStore store(1, dir.data());
  ASSERT_EQ(store.writeRecordToFile("a", "1"), StoreResult::kOk);
  ASSERT_EQ(store.restoreFromFile("a").value, "1");

  ReplaceFile(dir.record(0), "b,2\na,3\n");
  EXPECT_EQ(store.restoreFromFile("a").value, "3");

  std::ofstream(dir.record(0), std::ios::app) << "c,4\n";
  EXPECT_EQ(store.restoreFromFile("c").value, "4");
  EXPECT_EQ(store.delRecord("b"), StoreResult::kOk);
  EXPECT_EQ(ReadFile(dir.record(0)), "a,3\nc,4\n");

  fs::remove(dir.record(0));
  EXPECT_EQ(store.restoreFromFile("a").result, StoreResult::kNotFound);
  EXPECT_EQ(store.writeRecordToFile("d", "5"), StoreResult::kOk);
  EXPECT_EQ(ReadFile(dir.record(0)), "d,5\n");
}

// Changes that keep the file's size, or that arrive through another name of the file, are
// seen by the next lookup as well.
constexpr std::string_view kChanged = "b,2\na,9\n";  // was "a,1\nb,2\n"

struct HiddenChange {
  const char* name;
  // Changes the record file at the path given, in the data directory given.
  std::function<void(const DataDir&, const fs::path&)> change;
};

void PrintTo(const HiddenChange& c, std::ostream* os) { *os << c.name; }

class RecordStoreHiddenChangeTest : public testing::TestWithParam<HiddenChange> {};

TEST_P(RecordStoreHiddenChangeTest, IsSeenByTheNextLookup) {
  DataDir dir;
  RecordStore store(1, dir.data());
  ASSERT_EQ(store.writeRecordToFile("a", "1"), StoreResult::kOk);
  ASSERT_EQ(store.writeRecordToFile("b", "2"), StoreResult::kOk);
  ASSERT_EQ(store.restoreFromFile("a").value, "1");
  GetParam().change(dir, dir.record(0));
  EXPECT_EQ(store.restoreFromFile("a").value, "9");
  EXPECT_EQ(store.restoreFromFile("b").value, "2");
}

// With the file check made once per batch, the change is seen by the lookups and writes of the
// batch that begins after it, also through a look taken ahead without the lock.
TEST_P(RecordStoreHiddenChangeTest, WithAFileCheckPerBatchIsSeenInTheNextBatch) {
  DataDir dir;
  RecordStore store(1, dir.data());
  store.SetFileCheck(FileCheck::kEveryBatch);
  ASSERT_EQ(store.writeRecordToFile("a", "1"), StoreResult::kOk);
  ASSERT_EQ(store.writeRecordToFile("b", "2"), StoreResult::kOk);
  ASSERT_EQ(store.restoreFromFile("a").value, "1");
  GetParam().change(dir, dir.record(0));
  store.BeginBatch();
  const RecordCheck ahead = store.CheckAhead("a");
  EXPECT_EQ(store.restoreFromFile("a", &ahead).value, "9");
  EXPECT_EQ(store.restoreFromFile("b").value, "2");

  WriteFile(dir.record(0), "b,5\n");
  store.BeginBatch();
  EXPECT_EQ(store.writeRecordToFile("a", "4"), StoreResult::kOk);
  EXPECT_EQ(ReadFile(dir.record(0)), "b,5\na,4\n");
}

// The same change while the store has closed the file to stay within its budget of open files.
TEST_P(RecordStoreHiddenChangeTest, IsSeenOnceTheClosedFileIsOpenedAgain) {
  DataDir dir;
  RecordStore store(2, dir.data(), /*open_files=*/1);  // "a" and "b" in set 1, "cc" in set 0
  ASSERT_EQ(store.writeRecordToFile("a", "1"), StoreResult::kOk);
  ASSERT_EQ(store.writeRecordToFile("b", "2"), StoreResult::kOk);
  ASSERT_EQ(store.restoreFromFile("a").value, "1");
  ASSERT_EQ(store.writeRecordToFile("cc", "3"), StoreResult::kOk);
  ASSERT_EQ(RecordFilesOpen(dir), std::vector<int>{0});
  GetParam().change(dir, dir.record(1));
  EXPECT_EQ(store.restoreFromFile("a").value, "9");
  EXPECT_EQ(store.restoreFromFile("b").value, "2");
  EXPECT_EQ(store.restoreFromFile("cc").value, "3");
  EXPECT_EQ(store.writeRecordToFile("a", "4"), StoreResult::kOk);
  EXPECT_EQ(ReadFile(dir.record(1)), "b,2\na,4\n");
}

// Writes kChanged over the file at `path`, in place.
void RewriteInPlace(const fs::path& path) {
  const UniqueFd fd = OpenFile(path.string(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd.get(), kChanged.data(), kChanged.size(), 0),
            static_cast<ssize_t>(kChanged.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RecordStoreHiddenChangeTest,
    testing::Values(
        HiddenChange{"InPlace",
                     [](const DataDir&, const fs::path& record) { RewriteInPlace(record); }},
        HiddenChange{"ThroughAnotherName",
                     [](const DataDir& dir, const fs::path& record) {
                       const fs::path link = dir.root() / "link.csv";
                       fs::create_hard_link(record, link);
                       RewriteInPlace(link);
                     }},
        HiddenChange{"TruncatedAndWrittenAgain",
                     [](const DataDir&, const fs::path& record) { WriteFile(record, kChanged); }},
        HiddenChange{"Replaced", [](const DataDir&,
                                    const fs::path& record) { ReplaceFile(record, kChanged); }}),
    [](const testing::TestParamInfo<HiddenChange>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Kept values: lookups answer what the file holds whether or not the value is kept, and the
// values kept never take more than the store's budget, which gets back what lines lose.

TEST(RecordStoreKeptValuesTest, StayWithinTheBudgetAndAreGivenBackWhenLinesGo) {
  DataDir dir;
  RecordStore store(2, dir.data(), RecordStore::kDefaultOpenFiles, /*kept_bytes=*/10);
  const std::string longest(kMaxKeptValue, 'x');
  const std::string too_long(kMaxKeptValue + 1, 'y');
  struct Step {
    enum { kWrite, kDelete } op;
    std::string key;
    std::string value;
    std::size_t kept_after;
  };
  const std::vector<Step> steps = {
      {Step::kWrite, "a", "12345", 5},
      {Step::kWrite, "bb", "6789", 9},   // the other set counts against the same budget
      {Step::kWrite, "c", "xyz", 9},     // no room: read from the file
      {Step::kWrite, "d", too_long, 9},  // never kept
      {Step::kDelete, "a", "", 4},
      {Step::kWrite, "c", "xyz", 7},  // written again, now with room
      {Step::kWrite, "bb", "1", 4},   // the old value goes, the new one is kept
      {Step::kWrite, "e", "v,w", 7},
  };
  std::map<std::string, std::string> model;
  for (const Step& step : steps) {
    if (step.op == Step::kWrite) {
      ASSERT_EQ(store.writeRecordToFile(step.key, step.value), StoreResult::kOk);
      model[step.key] = step.value;
    } else {
      ASSERT_EQ(store.delRecord(step.key), StoreResult::kOk);
      model.erase(step.key);
    }
    EXPECT_EQ(store.kept_bytes(), step.kept_after) << step.key;
    for (const std::string key : {"a", "bb", "c", "d", "e"}) {
      const StoredValue found = store.restoreFromFile(key);
      const auto it = model.find(key);
      if (it == model.end()) {
        EXPECT_EQ(found.result, StoreResult::kNotFound) << key;
      } else {
        EXPECT_EQ(found.result, StoreResult::kOk) << key;
        EXPECT_EQ(found.value, it->second) << key;
      }
    }
  }

  // A file read afresh keeps what fits, first lines first, and gives back what it held before.
  WriteFile(dir.record(1), "f,1\nf,2\ng,\n,h,3\nlng," + longest + "\nk,4");
  EXPECT_EQ(store.restoreFromFile("f").value, "1");
  EXPECT_EQ(store.restoreFromFile("h").value, "3");
  EXPECT_EQ(store.restoreFromFile("g").result, StoreResult::kNotFound);
  EXPECT_EQ(store.restoreFromFile("lng").value, longest);
  EXPECT_EQ(store.restoreFromFile("k").value, "4");
  EXPECT_LE(store.kept_bytes(), 10u);
  ASSERT_EQ(store.writeRecordToFile("f", "5"), StoreResult::kOk);
  EXPECT_EQ(store.restoreFromFile("f").value, "5");
  EXPECT_EQ(ReadFile(dir.record(1)), "g,\n,h,3\nlng," + longest + "\nk,4\nf,5\n");
}

// ---------------------------------------------------------------------------------------
// The budget of open files: with more sets in use than the budget, the files of the sets used
// least recently are closed, and results stay those of a store that keeps every file open.

// The record files of a store as lines in order, kept the way the store keeps them: a write
// moves its key's line to the end of its set's file.
class OrderedModel {
 public:
  explicit OrderedModel(int sets) : sets_(sets), files_(sets) {}

  void Write(const std::string& key, const std::string& value) {
    Delete(key);
    FileOf(key).emplace_back(key, value);
  }
  bool Delete(const std::string& key) {
    return std::erase_if(FileOf(key), [&](const auto& pair) { return pair.first == key; }) > 0;
  }
  std::optional<std::string> Lookup(const std::string& key) {
    for (const auto& [k, v] : FileOf(key)) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
  std::optional<std::string> File(int set) const {
    if (!touched_.contains(set)) return std::nullopt;
    std::string text;
    for (const auto& [k, v] : files_[set]) text += k + "," + v + "\n";
    return text;
  }

 private:
  std::vector<std::pair<std::string, std::string>>& FileOf(const std::string& key) {
    const int set = static_cast<int>(key.size() % sets_);
    touched_.insert(set);
    return files_[set];
  }
  int sets_;
  std::vector<std::vector<std::pair<std::string, std::string>>> files_;
  std::set<int> touched_;  // sets whose record file exists
};

// Two keys of each length from 1 to `lengths`.
std::vector<std::string> KeysOfLengths(int lengths) {
  std::vector<std::string> keys;
  for (int length = 1; length <= lengths; ++length) {
    keys.emplace_back(length, 'a');
    keys.emplace_back(length, 'b');
  }
  return keys;
}

class RecordStoreOpenFilesTest : public testing::TestWithParam<std::size_t> {};

TEST_P(RecordStoreOpenFilesTest, StayWithinTheBudgetAndResultsStayRight) {
  constexpr int kSets = 12;
  const std::size_t budget = GetParam();
  const std::vector<std::string> keys = KeysOfLengths(kSets);
  const std::vector<std::string> values = {"", "x", "yy", "a,b", std::string(5000, 'v')};
  DataDir dir;
  RecordStore store(kSets, dir.data(), budget);
  OrderedModel model(kSets);
  std::mt19937 rng(static_cast<unsigned>(budget) + 1);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  std::size_t most_open = 0;
  for (int step = 0; step < 2000; ++step) {
    const std::string& key = keys[pick(keys.size())];
    SCOPED_TRACE("step " + std::to_string(step) + ", key of length " + std::to_string(key.size()));
    switch (pick(3)) {
      case 0: {
        const std::string& value = values[pick(values.size())];
        ASSERT_EQ(store.writeRecordToFile(key, value), StoreResult::kOk);
        model.Write(key, value);
        break;
      }
      case 1:
        ASSERT_EQ(store.delRecord(key),
                  model.Delete(key) ? StoreResult::kOk : StoreResult::kNotFound);
        break;
      case 2: {
        const StoredValue found = store.restoreFromFile(key);
        const std::optional<std::string> expected = model.Lookup(key);
        if (expected && !expected->empty()) {
          ASSERT_EQ(found.result, StoreResult::kOk);
          ASSERT_TRUE(found.value == *expected);
        } else {
          ASSERT_EQ(found.result, StoreResult::kNotFound);
        }
        break;
      }
    }
    const std::vector<int> open = RecordFilesOpen(dir);
    ASSERT_LE(open.size(), budget);
    ASSERT_EQ(std::adjacent_find(open.begin(), open.end()), open.end()) << "a file open twice";
    most_open = std::max(most_open, open.size());
  }
  EXPECT_EQ(most_open, budget);
  for (int set = 0; set < kSets; ++set) {
    EXPECT_EQ(ReadFile(dir.record(set)), model.File(set)) << "set " << set;
  }
}

INSTANTIATE_TEST_SUITE_P(Budgets, RecordStoreOpenFilesTest, testing::Values(0u, 1u, 3u, 11u),
                         [](const auto& info) { return "Of" + std::to_string(info.param); });

// Threads on sets of their own meet in the budget: a file kept open for one set is closed to
// make room for another's while operations run.
TEST(RecordStoreOpenFilesTest, ThreadsShareTheBudget) {
  constexpr int kSets = 16;
  constexpr int kThreads = 4;
  constexpr std::size_t kBudget = 3;
  DataDir dir;
  RecordStore store(kSets, dir.data(), kBudget);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The keys of sets t, t + 4, t + 8, t + 12: no other thread touches those sets.
      std::vector<std::string> keys;
      for (const std::string& key : KeysOfLengths(kSets)) {
        if (key.size() % kSets % kThreads == static_cast<std::size_t>(t)) keys.push_back(key);
      }
      std::map<std::string, std::string> model;
      std::mt19937 rng(t);
      for (int step = 0; step < 1000; ++step) {
        const std::string& key = keys[rng() % keys.size()];
        const std::string value = std::to_string(step);
        switch (rng() % 3) {
          case 0:
            mismatches[t] += store.writeRecordToFile(key, value) != StoreResult::kOk;
            model[key] = value;
            break;
          case 1:
            mismatches[t] += store.delRecord(key) !=
                             (model.erase(key) > 0 ? StoreResult::kOk : StoreResult::kNotFound);
            break;
          case 2: {
            const StoredValue found = store.restoreFromFile(key);
            const auto expected = model.find(key);
            mismatches[t] += expected == model.end() ? found.result != StoreResult::kNotFound
                                                     : found.result != StoreResult::kOk ||
                                                           found.value != expected->second;
            break;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
  EXPECT_EQ(RecordFilesOpen(dir).size(), kBudget);
}

// ---------------------------------------------------------------------------------------
// Randomized comparison with the record files' defining algorithm (store/literal_store.h).

class RecordStoreDifferentialTest : public testing::TestWithParam<unsigned> {};

TEST_P(RecordStoreDifferentialTest, SameResultsAndFilesAsTheLiteralAlgorithm) {
  constexpr int kSets = 3;
  const std::vector<std::string> keys = {"a", "b", "ab", "ba", "a,b", ",a", "", "a\n", "abc", "\n"};
  const std::vector<std::string> values = {"", "x", "y,z", ",", "xx", "q\nb,c"};
  const std::vector<std::string> hand_lines = {"a,1", "b,", ",a,2",  "abc",  "",
                                               ",,",  "a",  "a,b,c", "ba,3", "ab,4,5"};
  DataDir store_dir;
  DataDir model_dir;
  RecordStore store(kSets, store_dir.data());
  LiteralStore model(kSets, model_dir.data());

  std::mt19937 rng(GetParam());
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto hand_made = [&] {
    std::string text;
    for (std::size_t n = pick(6); n > 0; --n) text += hand_lines[pick(hand_lines.size())] + "\n";
    if (!text.empty() && pick(2) == 0) text.pop_back();  // no final line feed
    return text;
  };

  for (int step = 0; step < 3000; ++step) {
    const std::string& key = keys[pick(keys.size())];
    const std::string& value = values[pick(values.size())];
    std::ostringstream what;
    what << "step " << step << ": ";
    switch (pick(10)) {
      case 0:
      case 1:
      case 2: {
        what << "write '" << key << "' '" << value << "'";
        const StoreResult result = store.writeRecordToFile(key, value);
        ASSERT_EQ(result == StoreResult::kOk ? 1 : -1, model.Write(key, value)) << what.str();
        break;
      }
      case 3:
      case 4: {
        what << "delete '" << key << "'";
        const StoreResult result = store.delRecord(key);
        ASSERT_NE(result, StoreResult::kIoError) << what.str();
        ASSERT_EQ(result == StoreResult::kOk ? 1 : -1, model.Delete(key)) << what.str();
        break;
      }
      case 5:
      case 6:
      case 7: {
        what << "lookup '" << key << "'";
        const StoredValue found = store.restoreFromFile(key);
        ASSERT_NE(found.result, StoreResult::kIoError) << what.str();
        const std::optional<std::string> expected = model.Lookup(key);
        ASSERT_EQ(found.result == StoreResult::kOk ? std::optional(found.value) : std::nullopt,
                  expected)
            << what.str();
        break;
      }
      case 8: {  // a new file in place of the record file, as an editor leaves it
        const int set = static_cast<int>(pick(kSets));
        const std::string text = hand_made();
        what << "replace file " << set;
        ReplaceFile(store_dir.record(set), text);
        ReplaceFile(model_dir.record(set), text);
        break;
      }
      case 9: {  // lines appended in place, or the file removed
        const int set = static_cast<int>(pick(kSets));
        if (pick(4) == 0) {
          what << "remove file " << set;
          fs::remove(store_dir.record(set));
          fs::remove(model_dir.record(set));
        } else {
          const std::string text = hand_made();
          what << "append to file " << set;
          std::ofstream(store_dir.record(set), std::ios::app | std::ios::binary) << text;
          std::ofstream(model_dir.record(set), std::ios::app | std::ios::binary) << text;
        }
        break;
      }
    }
    for (int set = 0; set < kSets; ++set) {
      ASSERT_EQ(ReadFile(store_dir.record(set)), ReadFile(model_dir.record(set)))
          << what.str() << ", file " << set;
      ASSERT_FALSE(fs::exists(store_dir.temp(set))) << what.str();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RecordStoreDifferentialTest, testing::Values(1u, 2u, 3u, 4u));

// Batches of writes of one set against the literal algorithm applied one write at a time: the
// same result for every write and the same file after every batch, also when a batch meets
// hand-made lines, a last line without line feed, or writes the line format cannot hold.
class RecordStoreBatchTest : public testing::TestWithParam<unsigned> {};

TEST_P(RecordStoreBatchTest, SameResultsAndFilesAsOneWriteAtATime) {
  constexpr int kSets = 2;
  const std::vector<std::string> keys = {"a",   "b",    "c",   "ab", "ba",  "cd", "abc",
                                         "bcd", "abcd", "a,b", "",   "a\n", ",ab"};
  const std::vector<std::string> values = {"", "x", "y,z", ",", "xx", "q\nb", "long value"};
  const std::vector<std::string> hand_lines = {"a,1", "b,", ",a,2", "abc", "", "ab,4,5", "a"};
  DataDir store_dir;
  DataDir model_dir;
  RecordStore store(kSets, store_dir.data());
  LiteralStore model(kSets, model_dir.data());

  std::mt19937 rng(GetParam());
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 1500; ++round) {
    std::ostringstream what;
    what << "round " << round;
    if (pick(8) == 0) {  // hand-made lines, sometimes without a final line feed
      const int set = static_cast<int>(pick(kSets));
      std::string text;
      for (std::size_t n = 1 + pick(4); n > 0; --n)
        text += hand_lines[pick(hand_lines.size())] + "\n";
      if (pick(2) == 0) text.pop_back();
      if (pick(2) == 0) {
        ReplaceFile(store_dir.record(set), text);
        ReplaceFile(model_dir.record(set), text);
      } else {
        std::ofstream(store_dir.record(set), std::ios::app | std::ios::binary) << text;
        std::ofstream(model_dir.record(set), std::ios::app | std::ios::binary) << text;
      }
    }
    if (pick(40) == 0) {
      const int set = static_cast<int>(pick(kSets));
      fs::remove(store_dir.record(set));
      fs::remove(model_dir.record(set));
    }

    // A batch of 1 to 12 writes of one set; mostly keys that fit the line format.
    const std::size_t set = pick(kSets);
    std::vector<std::string> batch_keys, batch_values;
    std::vector<RecordWrite> writes;
    const std::size_t size = 1 + pick(12);
    const bool clean = pick(4) != 0;
    while (batch_keys.size() < size) {
      const std::string& key = keys[pick(clean ? 10 : keys.size())];
      if (key.size() % kSets != set) continue;
      const std::string& value = values[pick(clean ? 5 : values.size())];
      batch_keys.push_back(key);
      batch_values.push_back(value);
    }
    for (std::size_t i = 0; i < size; ++i) {
      const auto kind = pick(5) < 3 ? RecordWrite::Kind::kPut : RecordWrite::Kind::kDelete;
      writes.push_back({.kind = kind, .key = batch_keys[i], .value = batch_values[i]});
      what << (kind == RecordWrite::Kind::kPut ? " put '" : " del '") << batch_keys[i] << "'";
    }
    std::vector<StoreResult> results(size, StoreResult::kIoError);
    store.ApplyBatch(writes, results);
    for (std::size_t i = 0; i < size; ++i) {
      const int expected = writes[i].kind == RecordWrite::Kind::kPut
                               ? model.Write(batch_keys[i], batch_values[i])
                               : model.Delete(batch_keys[i]);
      ASSERT_NE(results[i], StoreResult::kIoError) << what.str() << ", write " << i;
      ASSERT_EQ(results[i] == StoreResult::kOk ? 1 : -1, expected) << what.str() << ", write " << i;
    }
    for (int file = 0; file < kSets; ++file) {
      ASSERT_EQ(ReadFile(store_dir.record(file)), ReadFile(model_dir.record(file)))
          << what.str() << ", file " << file;
      ASSERT_FALSE(fs::exists(store_dir.temp(file))) << what.str();
    }
    // Lookups see the batch.
    for (const std::string& key : batch_keys) {
      const StoredValue found = store.restoreFromFile(key);
      ASSERT_EQ(found.result == StoreResult::kOk ? std::optional(found.value) : std::nullopt,
                model.Lookup(key))
          << what.str() << ", lookup '" << key << "'";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RecordStoreBatchTest, testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace kv
