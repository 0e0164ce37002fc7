// The cache under concurrent puts, gets and deletes of overlapping keys: each thread checks
// its own keys against what it did, and afterwards every entry and record file is checked
// against the cache's invariants and against a replay of the acknowledged operations.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "store/test_data_dir.h"

namespace kv {
namespace {

using testing_support::DataDir;
using testing_support::ReadFile;
using Status = GetResult::Status;

constexpr int kThreads = 8;
constexpr int kSets = 3;
constexpr int kWays = 4;
constexpr int kOpsPerThread = 1500;
constexpr int kKeysPerGroup = 6;  // of lengths that fall into every set

// Keys that only thread `t` touches, so the order of their operations is that thread's.
std::string OwnKey(int t, int j) { return "o" + std::to_string(t) + std::string(j, 'x'); }
// Keys every thread touches. Their values start with the key and "=".
std::string SharedKey(int j) { return "s" + std::string(j, 'y'); }

// What one thread did to its own keys: the value each holds after its last acknowledged
// operation, or none.
using Model = std::map<std::string, std::optional<std::string>>;

// Runs a random mix of operations; returns the thread's own-key model and appends every
// answer that contradicts it (or is a storage error) to `faults`.
Model RunThread(Cache& cache, int t, std::latch& start, std::vector<std::string>& faults) {
  std::mt19937 rng(static_cast<unsigned>(t) + 1);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> which(0, kKeysPerGroup - 1);
  Model model;
  start.arrive_and_wait();
  for (int i = 0; i < kOpsPerThread; ++i) {
    const bool shared = percent(rng) < 50;
    const int j = which(rng);
    const std::string key = shared ? SharedKey(j) : OwnKey(t, j);
    const std::string value = key + "=" + std::to_string(t) + ":" + std::to_string(i);
    const int op = percent(rng);
    auto fault = [&](const std::string& what) {
      faults.push_back("thread " + std::to_string(t) + " op " + std::to_string(i) + " key " + key +
                       ": " + what);
    };

    if (op < 45) {
      if (cache.putData(key, value) != WriteResult::kOk) {
        fault("put failed");
      } else if (!shared) {
        model[key] = value;
      }
    } else if (op < 80) {
      const GetResult got = cache.getData(key);
      if (shared) {
        if (got.status == Status::kFound ? !got.value.starts_with(key + "=")
                                         : got.status != Status::kNotFound) {
          fault("shared get gave '" + got.value + "'");
        }
      } else {
        const std::optional<std::string>& expected = model[key];
        if (expected ? got.status != Status::kFound || got.value != *expected
                     : got.status != Status::kNotFound) {
          fault("get gave '" + got.value + "', expected '" + expected.value_or("(none)") + "'");
        }
      }
    } else {
      const WriteResult removed = cache.delData(key);
      if (removed == WriteResult::kStorageError) {
        fault("delete failed");
      } else if (!shared) {
        const bool held = model[key].has_value();
        if ((removed == WriteResult::kOk) != held) fault("delete result contradicts puts");
        model[key] = std::nullopt;
      }
    }
  }
  return model;
}

// Every record line of every file, key token to value token; a key seen twice is reported.
std::map<std::string, std::string> ReadRecords(const DataDir& dir) {
  std::map<std::string, std::string> records;
  for (int set = 0; set < kSets; ++set) {
    const std::string text = ReadFile(dir.record(set)).value_or("");
    std::size_t begin = 0;
    while (begin < text.size()) {
      const std::size_t end = text.find('\n', begin);
      const std::string line = text.substr(begin, end - begin);
      const std::size_t comma = line.find(',');
      const bool fresh = records.emplace(line.substr(0, comma), line.substr(comma + 1)).second;
      EXPECT_TRUE(fresh) << "two lines for " << line.substr(0, comma);
      begin = end + 1;
    }
  }
  return records;
}

TEST(CacheConcurrencyTest, OverlappingOperationsKeepEntriesAndFilesConsistent) {
  const DataDir dir;
  const std::unique_ptr<Cache> cache = Cache::cacheInit(kSets, kWays, dir.data());
  ASSERT_NE(cache, nullptr);

  std::latch start(kThreads);
  std::vector<Model> models(kThreads);
  std::vector<std::vector<std::string>> faults(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] { models[t] = RunThread(*cache, t, start, faults[t]); });
    }
  }
  for (const std::vector<std::string>& of_thread : faults) {
    for (const std::string& fault : of_thread) ADD_FAILURE() << fault;
  }

  const std::map<std::string, std::string> records = ReadRecords(dir);
  // Own keys: the files hold what a replay of each thread's acknowledged operations gives.
  for (int t = 0; t < kThreads; ++t) {
    for (int j = 0; j < kKeysPerGroup; ++j) {
      const std::string key = OwnKey(t, j);
      const auto record = records.find(key);
      const std::optional<std::string> stored =
          record == records.end() ? std::nullopt : std::optional(record->second);
      EXPECT_EQ(stored, models[t][key]) << key;
    }
  }
  for (const auto& [key, value] : records) {
    if (key.starts_with("s")) {
      EXPECT_TRUE(value.starts_with(key + "=")) << key << ": " << value;
    }
  }

  // Entries: one valid entry per key at most, referenced implies pinned, and a valid entry
  // holds what the record file holds.
  for (int set = 0; set < kSets; ++set) {
    std::set<std::string> valid_keys;
    for (int p = 0; p < kWays; ++p) {
      const CacheEntry& e = cache->entry(set, p);
      SCOPED_TRACE("set " + std::to_string(set) + " position " + std::to_string(p));
      EXPECT_TRUE(e.isReferenced == 0 || e.pinned == 1);
      if (e.invalid == 1) continue;
      EXPECT_TRUE(valid_keys.insert(e.key).second) << "second valid entry for " << e.key;
      EXPECT_EQ(cache->setValue(e.key.size()), set);
      const auto record = records.find(e.key);
      ASSERT_NE(record, records.end()) << "cached " << e.key << " has no record";
      EXPECT_EQ(e.value, record->second) << e.key;
    }
  }
}

}  // namespace
}  // namespace kv
