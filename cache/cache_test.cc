// Tests of the cache: where pairs land, the flags of each entry, the results of put, get and
// delete, and how they follow the record files underneath.
#include "cache/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/heap.h"
#include "store/test_data_dir.h"

namespace kv {

bool operator==(const CacheEntry& a, const CacheEntry& b) {
  return std::tie(a.key, a.value, a.pinned, a.isReferenced, a.invalid) ==
         std::tie(b.key, b.value, b.pinned, b.isReferenced, b.invalid);
}

void PrintTo(const CacheEntry& e, std::ostream* os) {
  *os << "{key '" << e.key.substr(0, 20) << "', value '" << e.value.substr(0, 20) << "' ("
      << e.value.size() << " bytes), pinned " << e.pinned << ", isReferenced " << e.isReferenced
      << ", invalid " << e.invalid << "}";
}

namespace {

namespace fs = std::filesystem;
using testing_support::DataDir;
using testing_support::ReadFile;
using testing_support::ReplaceFile;
using Status = GetResult::Status;

CacheEntry Entry(std::string key, std::string value, int pinned, int referenced, int invalid) {
  return {std::move(key), std::move(value), pinned, referenced, invalid};
}
const CacheEntry kFree{};

std::vector<CacheEntry> EntriesOf(const Cache& cache, int set) {
  std::vector<CacheEntry> entries;
  for (int p = 0; p < cache.nway(); ++p) entries.push_back(cache.entry(set, p));
  return entries;
}

std::unique_ptr<Cache> MakeCache(const DataDir& dir, int sets, int nway) {
  std::unique_ptr<Cache> cache = Cache::cacheInit(sets, nway, dir.data());
  EXPECT_NE(cache, nullptr);
  return cache;
}

void Put(Cache& cache, std::string_view key, std::string_view value) {
  ASSERT_EQ(cache.putData(key, value), WriteResult::kOk) << key;
}

// A get that must find `key`; a hit pins the entry.
void Get(Cache& cache, std::string_view key) {
  ASSERT_EQ(cache.getData(key).status, Status::kFound) << key;
}

// ---------------------------------------------------------------------------------------
// Creation.

TEST(CacheInitTest, GeometryBelowOneIsRefused) {
  const DataDir dir;
  const std::vector<std::pair<int, int>> geometries = {{0, 8}, {4, 0}, {-1, 8}, {4, -3}, {0, 0}};
  for (const auto& [sets, nway] : geometries) {
    EXPECT_EQ(Cache::cacheInit(sets, nway, dir.data()), nullptr) << sets << " x " << nway;
  }
}

TEST(CacheInitTest, ThousandsOfSetsAndWaysStartFree) {
  const DataDir dir;
  const std::unique_ptr<Cache> cache = Cache::cacheInit(4096, 4096, dir.data());
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->sets(), 4096);
  EXPECT_EQ(cache->nway(), 4096);
  EXPECT_EQ(cache->setValue(4097), 1);
  EXPECT_EQ(cache->entry(4095, 4095), kFree);
  EXPECT_EQ(cache->lastVisited(4095), -1);

  Put(*cache, "k", "v");
  EXPECT_EQ(cache->entry(1, 0), Entry("k", "v", 0, 0, 0));
  EXPECT_EQ(cache->entry(1, 4095), kFree);
}

// ---------------------------------------------------------------------------------------
// Fixed memory.

TEST(FixedBytesTest, GrowsByOneEntryPerSetForEachWayAndOverflowsOnlyPast64Bits) {
  struct Case {
    const char* name;
    int sets;
    int nway;
    bool fits;  // in 64 bits
  };
  const Case cases[] = {
      {"one set of one entry", 1, 1, true},
      {"the defaults", 4, 8, true},
      {"a million sets", 1000000, 8, true},
      {"a terabyte", 100000000, 100, true},
      {"the most sets of one entry", INT_MAX, 1, true},
      {"the most ways in one set", 1, INT_MAX - 1, true},
      {"the most sets of a billion ways", INT_MAX, 1000000000, false},
      {"the most of both", INT_MAX, INT_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::uint64_t> bytes = Cache::FixedBytes(c.sets, c.nway);
    ASSERT_EQ(bytes.has_value(), c.fits);
    if (!c.fits) continue;
    const auto sets = static_cast<std::uint64_t>(c.sets);
    // Each way costs one entry in every set; beyond the entries, each set's own state counts.
    if (c.nway > 1) {
      EXPECT_EQ(*bytes - *Cache::FixedBytes(c.sets, c.nway - 1), sets * sizeof(CacheEntry));
    }
    EXPECT_GT(*bytes, sets * static_cast<std::uint64_t>(c.nway) * sizeof(CacheEntry));
  }
}

// What cacheInit and the sets' first uses allocate, measured on the heap.
TEST(FixedBytesTest, StartUpTakesAFractionAndUseTakesTheRest) {
  {
    // The C library's allocator leaves large blocks out of its count, and the sanitizers'
    // count nothing.
    static std::vector<char> block;  // static, so that the allocation is made
    const std::size_t before = HeapBytesInUse();
    block.resize(std::size_t{64} << 20);
    const std::size_t counted = HeapBytesInUse() - before;
    std::vector<char>().swap(block);
    if (counted < std::size_t{56} << 20) GTEST_SKIP() << "the heap is not counted whole";
  }
  const DataDir dir;
  // Start-up: one slot and the store's state per set, far less than the sets once used.
  {
    const std::size_t before = HeapBytesInUse();
    const std::unique_ptr<Cache> cache = Cache::cacheInit(200000, 8, dir.data());
    ASSERT_NE(cache, nullptr);
    const std::size_t taken = HeapBytesInUse() - before;
    const std::uint64_t fixed = *Cache::FixedBytes(200000, 8);
    EXPECT_LT(taken, fixed / 3) << "start-up makes no set";
    EXPECT_GT(taken, fixed / 10) << "the store's state of every set is made at start-up";
  }
  // In use: every set made and its entries allocated. Two caches that differ only in their
  // ways hold the same keys, so the heap between them is the difference of their entries.
  constexpr int kSets = 257;  // keys of 0 to 256 bytes, one in each set
  std::size_t used[2] = {};
  const int ways[2] = {1, 1000};
  for (int i = 0; i < 2; ++i) {
    const DataDir each;
    const std::size_t before = HeapBytesInUse();
    const std::unique_ptr<Cache> cache = Cache::cacheInit(kSets, ways[i], each.data());
    ASSERT_NE(cache, nullptr);
    for (int set = 0; set < kSets; ++set) Put(*cache, std::string(set, 'k'), "");
    used[i] = HeapBytesInUse() - before;
    EXPECT_GE(used[i], *Cache::FixedBytes(kSets, ways[i])) << ways[i] << " ways";
  }
  const std::uint64_t fixed_difference =
      *Cache::FixedBytes(kSets, ways[1]) - *Cache::FixedBytes(kSets, ways[0]);
  const std::size_t used_difference = used[1] - used[0];
  EXPECT_GT(used_difference, fixed_difference * 95 / 100);
  EXPECT_LT(used_difference, fixed_difference * 105 / 100);
}

// ---------------------------------------------------------------------------------------
// Placement.

TEST(CacheTest, FirstPutFillsPositionZeroOfTheKeysSet) {
  const DataDir dir;
  const std::unique_ptr<Cache> cache = MakeCache(dir, 4, 8);
  Put(*cache, "apple", "red");  // 5 % 4: set 1

  EXPECT_EQ(cache->entry(1, 0), Entry("apple", "red", 0, 0, 0));
  EXPECT_EQ(cache->lastVisited(1), 0);
  for (int set : {0, 2, 3}) EXPECT_EQ(cache->lastVisited(set), -1) << set;
  EXPECT_EQ(ReadFile(dir.record(1)), "apple,red\n");
  EXPECT_FALSE(fs::exists(dir.record(0)));
}

TEST(CacheTest, NinthPutReplacesPositionZeroAndAMissFillsTheNext) {
  const DataDir dir;
  const std::unique_ptr<Cache> cache = MakeCache(dir, 1, 8);
  for (int i = 0; i < 9; ++i) Put(*cache, "k" + std::to_string(i), "v" + std::to_string(i));
  EXPECT_EQ(cache->entry(0, 0), Entry("k8", "v8", 0, 0, 0));
  for (int p = 1; p < 8; ++p) EXPECT_EQ(cache->entry(0, p).key, "k" + std::to_string(p));
  EXPECT_EQ(cache->lastVisited(0), 0);

  const GetResult got = cache->getData("k0");
  EXPECT_EQ(got.status, Status::kFound);
  EXPECT_EQ(got.value, "v0");
  EXPECT_EQ(cache->entry(0, 1), Entry("k0", "v0", 0, 0, 0));  // a miss does not pin
  EXPECT_EQ(cache->lastVisited(0), 1);
}

TEST(CacheTest, FullyPinnedSetServesNewKeysFromTheRecordFile) {
  const DataDir dir;
  const std::unique_ptr<Cache> cache = MakeCache(dir, 1, 2);
  Put(*cache, "a", "1");
  Put(*cache, "b", "2");
  Get(*cache, "a");
  Get(*cache, "b");
  const std::vector<CacheEntry> pinned = EntriesOf(*cache, 0);

  Put(*cache, "c", "3");
  EXPECT_EQ(EntriesOf(*cache, 0), pinned);
  EXPECT_EQ(ReadFile(dir.record(0)), "a,1\nb,2\nc,3\n");
  EXPECT_EQ(cache->getData("c").value, "3");
  EXPECT_EQ(EntriesOf(*cache, 0), pinned);

  // The next get reads the file again.
  ReplaceFile(dir.record(0), "a,1\nb,2\nc,4\n");
  EXPECT_EQ(cache->getData("c").value, "4");
  EXPECT_EQ(EntriesOf(*cache, 0), pinned);
  EXPECT_EQ(cache->lastVisited(0), 1);
}

TEST(CacheTest, PutOfAPinnedKeyReplacesTheValueInPlace) {
  const DataDir dir;
  const std::unique_ptr<Cache> cache = MakeCache(dir, 1, 4);
  Put(*cache, "k", "old");
  Get(*cache, "k");
  EXPECT_EQ(cache->entry(0, 0), Entry("k", "old", 1, 1, 0));

  Put(*cache, "k", "new");
  EXPECT_EQ(cache->entry(0, 0), Entry("k", "new", 1, 0, 0));
  EXPECT_EQ(cache->entry(0, 1), kFree);
  EXPECT_EQ(cache->lastVisited(0), 0);
  EXPECT_EQ(ReadFile(dir.record(0)), "k,new\n");

  EXPECT_EQ(cache->getData("k").value, "new");
  EXPECT_EQ(cache->entry(0, 0), Entry("k", "new", 1, 1, 0));
}

// Offsets from the start position that one placement examines, in order, for each way
// count: start + 0, 1, 3, 6, 10, ... (mod nway). Positions missing from a list are never
// examined.
struct ProbeOrder {
  int nway;
  std::vector<int> offsets;
};

void PrintTo(const ProbeOrder& order, std::ostream* os) { *os << order.nway << " ways"; }

class ProbeOrderTest : public testing::TestWithParam<ProbeOrder> {};

// For every start and every choice of one or two unpinned positions (all others pinned), a
// new pair lands in the unpinned position that comes first in the probe order, or nowhere.
// Among these: with 3 ways, 0 and 1 pinned and lastVisited 2 (start 0), the probe examines
// 0, 1, 0 and caches nothing; with lastVisited 0 (start 1) it reaches 2.
TEST_P(ProbeOrderTest, NewPairLandsInTheFirstUnpinnedProbedPosition) {
  const int nway = GetParam().nway;
  const std::vector<int>& offsets = GetParam().offsets;
  std::vector<std::vector<int>> free_choices;
  for (int a = 0; a < nway; ++a) {
    free_choices.push_back({a});
    for (int b = a + 1; b < nway; ++b) free_choices.push_back({a, b});
  }

  const DataDir dir;
  for (int last = 0; last < nway; ++last) {
    for (const std::vector<int>& free : free_choices) {
      SCOPED_TRACE("lastVisited " + std::to_string(last) + ", free " + std::to_string(free[0]) +
                   (free.size() > 1 ? " and " + std::to_string(free[1]) : ""));
      fs::remove(dir.record(0));
      const std::unique_ptr<Cache> cache = MakeCache(dir, 1, nway);
      // While nothing is pinned, pairs take positions 0, 1, 2, ... in turn: fill every
      // position, then 0 .. last again, then pin all but the free ones.
      for (int p = 0; p < nway; ++p) Put(*cache, "a" + std::to_string(p), "1");
      for (int p = 0; p <= last; ++p) Put(*cache, "b" + std::to_string(p), "2");
      for (int p = 0; p < nway; ++p) {
        const std::string key = cache->entry(0, p).key;
        if (std::find(free.begin(), free.end(), p) == free.end()) Get(*cache, key);
      }
      ASSERT_EQ(cache->lastVisited(0), last);
      std::vector<CacheEntry> expected = EntriesOf(*cache, 0);

      int landing = -1;
      for (int offset : offsets) {
        const int p = (last + 1 + offset) % nway;
        if (std::find(free.begin(), free.end(), p) != free.end()) {
          landing = p;
          break;
        }
      }
      Put(*cache, "new", "3");
      if (landing != -1) expected[landing] = Entry("new", "3", 0, 0, 0);
      EXPECT_EQ(EntriesOf(*cache, 0), expected) << "expected at " << landing;
      EXPECT_EQ(cache->lastVisited(0), landing == -1 ? last : landing);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ProbeOrderTest,
                         testing::Values(ProbeOrder{3, {0, 1, 0}}, ProbeOrder{5, {0, 1, 3, 1, 0}},
                                         ProbeOrder{6, {0, 1, 3, 0, 4, 3}},
                                         ProbeOrder{7, {0, 1, 3, 6, 3, 1, 0}},
                                         ProbeOrder{8, {0, 1, 3, 6, 2, 7, 5, 4}}),
                         [](const auto& info) { return std::to_string(info.param.nway); });

// ---------------------------------------------------------------------------------------
// Delete.

struct DeleteCase {
  std::string name;
  bool cached;  // put through the cache first
  bool pinned;  // then found by a get
  bool in_file;
  WriteResult result;
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class DeleteTest : public testing::TestWithParam<DeleteCase> {};

// The result is the record store's alone; a valid entry of the key is invalidated either way
// and keeps its key, value and pinned flag.
TEST_P(DeleteTest, ResultFollowsTheFileAndTheEntryIsInvalidated) {
  const DeleteCase& c = GetParam();
  const DataDir dir;
  const std::unique_ptr<Cache> cache = MakeCache(dir, 1, 4);
  if (c.cached) Put(*cache, "k", "v");
  if (c.pinned) Get(*cache, "k");
  if (!c.in_file) fs::remove(dir.record(0));
  if (c.in_file && !c.cached) ReplaceFile(dir.record(0), "k,v\nother,1\n");
  const int last = cache->lastVisited(0);

  EXPECT_EQ(cache->delData("k"), c.result);
  std::vector<CacheEntry> expected(4);
  if (c.cached) expected[0] = Entry("k", "v", c.pinned ? 1 : 0, 0, 1);
  EXPECT_EQ(EntriesOf(*cache, 0), expected);
  EXPECT_EQ(cache->lastVisited(0), last);
  if (c.in_file) {
    EXPECT_EQ(ReadFile(dir.record(0)), c.cached ? "" : "other,1\n");
  }
  EXPECT_EQ(cache->getData("k").status, Status::kNotFound);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteTest,
    testing::Values(DeleteCase{"OnlyInTheFile", false, false, true, WriteResult::kOk},
                    DeleteCase{"OnlyInTheCache", true, false, false, WriteResult::kNotFound},
                    DeleteCase{"OnlyInTheCachePinned", true, true, false, WriteResult::kNotFound},
                    DeleteCase{"InBoth", true, false, true, WriteResult::kOk},
                    DeleteCase{"InBothPinned", true, true, true, WriteResult::kOk},
                    DeleteCase{"Nowhere", false, false, false, WriteResult::kNotFound}),
    [](const auto& info) { return info.param.name; });

struct PutAfterDeleteCase {
  std::string name;
  int nway;
  bool pinned;   // found by a get before the delete
  int position;  // where the new pair lands; -1: nowhere
};

void PrintTo(const PutAfterDeleteCase& c, std::ostream* os) { *os << c.name; }

class PutAfterDeleteTest : public testing::TestWithParam<PutAfterDeleteCase> {};

TEST_P(PutAfterDeleteTest, NewPairGoesWhereTheProbePutsItAndIsRead) {
  const PutAfterDeleteCase& c = GetParam();
  const DataDir dir;
  const std::unique_ptr<Cache> cache = MakeCache(dir, 1, c.nway);
  Put(*cache, "k", "old");
  if (c.pinned) Get(*cache, "k");
  ASSERT_EQ(cache->delData("k"), WriteResult::kOk);

  Put(*cache, "k", "new");
  std::vector<CacheEntry> expected(c.nway);
  expected[0] = Entry("k", "old", c.pinned ? 1 : 0, 0, 1);
  if (c.position != -1) expected[c.position] = Entry("k", "new", 0, 0, 0);
  EXPECT_EQ(EntriesOf(*cache, 0), expected);

  const GetResult got = cache->getData("k");
  EXPECT_EQ(got.status, Status::kFound);
  EXPECT_EQ(got.value, "new");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PutAfterDeleteTest,
    testing::Values(PutAfterDeleteCase{"NextPosition", 8, false, 1},
                    PutAfterDeleteCase{"TheInvalidatedEntryItselfWhenProbedFirst", 1, false, 0},
                    PutAfterDeleteCase{"NeverADeadEntry", 1, true, -1}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Keys and values at the edges.

TEST(CacheTest, EmptyValueIsCachedButNotReadBackFromTheFile) {
  const DataDir dir;
  const std::unique_ptr<Cache> cache = MakeCache(dir, 1, 2);
  Put(*cache, "k", "");
  const GetResult hit = cache->getData("k");
  EXPECT_EQ(hit.status, Status::kFound);
  EXPECT_EQ(hit.value, "");

  Put(*cache, "m", "");
  Put(*cache, "n", "1");  // position 0 is pinned: replaces m at position 1
  EXPECT_EQ(cache->entry(0, 1).key, "n");
  EXPECT_EQ(cache->getData("m").status, Status::kNotFound);
}

TEST(CacheTest, EmptyKeyIsCachedInSetZeroButNeverFoundInTheFile) {
  const DataDir dir;
  const std::unique_ptr<Cache> cache = MakeCache(dir, 4, 2);
  Put(*cache, "", "v");
  EXPECT_EQ(cache->entry(0, 0), Entry("", "v", 0, 0, 0));
  Put(*cache, "abcd", "1");
  Put(*cache, "efgh", "2");  // replaces the empty key's pair
  EXPECT_EQ(cache->getData("").status, Status::kNotFound);
  EXPECT_EQ(cache->delData(""), WriteResult::kNotFound);

  Put(*cache, "", "w");
  EXPECT_EQ(cache->getData("").value, "w");
  EXPECT_EQ(cache->delData(""), WriteResult::kNotFound);
  EXPECT_EQ(cache->getData("").status, Status::kNotFound);
}

struct LongValueCase {
  std::size_t size;
  Status status;
};

void PrintTo(const LongValueCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class LongValueTest : public testing::TestWithParam<LongValueCase> {};

TEST_P(LongValueTest, OnlyValuesThatFitAreReturnedAndCached) {
  const DataDir dir;
  const std::string value(GetParam().size, 'v');
  ReplaceFile(dir.record(0), "k," + value + "\n");
  const std::unique_ptr<Cache> cache = MakeCache(dir, 1, 2);

  const GetResult got = cache->getData("k");
  EXPECT_EQ(got.status, GetParam().status);
  if (GetParam().status == Status::kFound) {
    EXPECT_TRUE(got.value == value);
    EXPECT_EQ(cache->entry(0, 0), Entry("k", value, 0, 0, 0));
    EXPECT_EQ(cache->lastVisited(0), 0);
  } else {
    EXPECT_EQ(EntriesOf(*cache, 0), std::vector<CacheEntry>(2));
    EXPECT_EQ(cache->lastVisited(0), -1);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LongValueTest,
                         testing::Values(LongValueCase{kMaxCachedValue, Status::kFound},
                                         LongValueCase{kMaxCachedValue + 1, Status::kTooLong}),
                         [](const auto& info) { return std::to_string(info.param.size); });

TEST(CacheTest, EntryGivesBackTheMemoryOfALargeValue) {
  const DataDir dir;
  const std::unique_ptr<Cache> cache = MakeCache(dir, 1, 1);
  Put(*cache, "k", std::string(kMaxCachedValue, 'v'));
  Put(*cache, "k", "short");
  EXPECT_EQ(cache->entry(0, 0).value, "short");
  EXPECT_LT(cache->entry(0, 0).value.capacity(), 4096u);
}

// ---------------------------------------------------------------------------------------
// Storage failures: the operation fails and the cache keeps what it held.

enum class Fault { kRecordFileIsADirectory, kTemporaryFileIsADirectory };
enum class Op { kPut, kGet, kDelete };

struct FailureCase {
  std::string name;
  Fault fault;
  Op op;
  std::string key;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StorageFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(StorageFailureTest, FailsAndLeavesTheCacheAsItWas) {
  const FailureCase& c = GetParam();
  const DataDir dir;
  const std::unique_ptr<Cache> cache = MakeCache(dir, 1, 4);
  Put(*cache, "k", "1");
  Get(*cache, "k");
  Put(*cache, "m", "2");
  if (c.fault == Fault::kRecordFileIsADirectory) {
    fs::remove(dir.record(0));
    fs::create_directory(dir.record(0));
  } else {
    fs::create_directories(dir.temp(0) / "held");  // a directory that is not empty stays
  }
  const std::vector<CacheEntry> before = EntriesOf(*cache, 0);

  switch (c.op) {
    case Op::kPut:
      EXPECT_EQ(cache->putData(c.key, "9"), WriteResult::kStorageError);
      break;
    case Op::kGet:
      EXPECT_EQ(cache->getData(c.key).status, Status::kStorageError);
      break;
    case Op::kDelete:
      EXPECT_EQ(cache->delData(c.key), WriteResult::kStorageError);
      break;
  }
  EXPECT_EQ(EntriesOf(*cache, 0), before);
  EXPECT_EQ(cache->lastVisited(0), 1);
  EXPECT_EQ(cache->getData("k").value, "1");
  if (c.fault == Fault::kTemporaryFileIsADirectory) {
    EXPECT_EQ(ReadFile(dir.record(0)), "k,1\nm,2\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StorageFailureTest,
    testing::Values(
        FailureCase{"PutOfACachedKey", Fault::kRecordFileIsADirectory, Op::kPut, "k"},
        FailureCase{"PutOfANewKey", Fault::kRecordFileIsADirectory, Op::kPut, "new"},
        FailureCase{"GetMiss", Fault::kRecordFileIsADirectory, Op::kGet, "new"},
        FailureCase{"DeleteOfACachedKey", Fault::kRecordFileIsADirectory, Op::kDelete, "m"},
        FailureCase{"DeleteOfANewKey", Fault::kRecordFileIsADirectory, Op::kDelete, "new"},
        FailureCase{"RewriteWithoutTemporaryFile", Fault::kTemporaryFileIsADirectory, Op::kPut,
                    "m"},
        FailureCase{"DeleteWithoutTemporaryFile", Fault::kTemporaryFileIsADirectory, Op::kDelete,
                    "m"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Outside changes: a record file that another process rewrites between two gets is read
// afresh by the second, when the file check is made per operation, when it is made per batch
// and a batch begins between them, and when the data directory is watched.

struct OutsideChange {
  const char* name;
  FileCheck check;
  bool replace;          // a new file renamed over the old one; else the old one written in place
  bool watched = false;  // the data directory watched (Cache::WatchDataDir)
  bool through_link = false;  // written in place through a hard link outside the directory
};

void PrintTo(const OutsideChange& c, std::ostream* os) { *os << c.name; }

// Writes `bytes` to `path` (through `temp`, renamed over it, if `replace`) in a child process,
// and waits for it.
void RewriteInAnotherProcess(const std::string& path, const std::string& temp,
                             std::string_view bytes, bool replace) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string& target = replace ? temp : path;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool ok =
        fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const bool moved = !replace || ::rename(temp.c_str(), path.c_str()) == 0;
    ::_exit(ok && moved ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class OutsideChangeTest : public testing::TestWithParam<OutsideChange> {};

TEST_P(OutsideChangeTest, FileRewrittenBetweenTwoGetsIsServedFresh) {
  DataDir dir;
  // One set of one entry: the entry holds one key, and a get of the other reads the file.
  std::unique_ptr<Cache> cache = MakeCache(dir, 1, 1);
  cache->SetFileCheck(GetParam().check);
  Put(*cache, "a", "1");
  if (GetParam().watched && !cache->WatchDataDir()) GTEST_SKIP() << "no inotify watch here";
  Put(*cache, "b", "2");
  cache->BeginBatch();
  ASSERT_EQ(cache->getData("a").value, "1");  // read from the file; cached in place of b
  const fs::path record = dir.data() / "kvstore_setid_0.csv";
  ASSERT_EQ(ReadFile(record), "a,1\nb,2\n");

  // The name the other process writes by: the record file's, or another link to its file.
  const auto target = [&] {
    if (!GetParam().through_link) return record.string();
    const fs::path link = dir.root() / "link.csv";
    fs::remove(link);
    fs::create_hard_link(record, link);
    return link.string();
  };
  // Another length too, so that a file check that looked at the size alone would see it.
  RewriteInAnotherProcess(target(), (dir.root() / "outside.tmp").string(), "a,1\nb,345\n",
                          GetParam().replace);
  if (GetParam().check == FileCheck::kEveryBatch) cache->BeginBatch();
  const GetResult got = cache->getData("b");
  EXPECT_EQ(got.status, Status::kFound);
  EXPECT_EQ(got.value, "345");

  // A put of the next batch goes into the rewritten file.
  RewriteInAnotherProcess(target(), (dir.root() / "outside.tmp").string(), "c,7\n",
                          GetParam().replace);
  if (GetParam().check == FileCheck::kEveryBatch) cache->BeginBatch();
  Put(*cache, "a", "4");
  EXPECT_EQ(ReadFile(record), "c,7\na,4\n");
}

INSTANTIATE_TEST_SUITE_P(
    Checks, OutsideChangeTest,
    testing::Values(OutsideChange{"PerOperationInPlace", FileCheck::kEveryOperation, false},
                    OutsideChange{"PerOperationReplaced", FileCheck::kEveryOperation, true},
                    OutsideChange{"PerBatchInPlace", FileCheck::kEveryBatch, false},
                    OutsideChange{"PerBatchReplaced", FileCheck::kEveryBatch, true},
                    OutsideChange{"WatchedInPlace", FileCheck::kEveryBatch, false, true},
                    OutsideChange{"WatchedReplaced", FileCheck::kEveryBatch, true, true},
                    OutsideChange{"WatchedThroughAHardLink", FileCheck::kEveryBatch, false, true,
                                  true}),
    [](const testing::TestParamInfo<OutsideChange>& info) { return info.param.name; });

}  // namespace
}  // namespace kv
