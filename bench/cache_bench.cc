// Costs of the cache's operations, on one thread and on eight, over 4 and 64 sets of 8 ways:
// a get that hits (no file is touched), a get of a key that neither the cache nor the record
// file holds, a put of a new key (an append to the record file) and a put of a cached key
// (a rewrite of the set's small record file); and a get of a key that only the record file
// holds (every entry of its set is pinned), with the file looked at on every get and once per
// batch of 16 gets.
//
// Each benchmark has its own cache and data directory under $KV_BENCH_DIR (default:
// ./cache_bench_data), all removed at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cache.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr int kWays = 8;
const std::string kValue(64, 'v');

fs::path BenchRoot() {
  const char* dir = std::getenv("KV_BENCH_DIR");
  return dir != nullptr ? fs::path(dir) : fs::current_path() / "cache_bench_data";
}

// `name` padded with '_' to the shortest length that puts it into `set` of `sets`.
std::string KeyInSet(std::string name, int set, int sets) {
  const int length = static_cast<int>(name.size());
  name.resize(length + ((set - length) % sets + sets) % sets, '_');
  return name;
}

enum class Kind { kGetHit, kGetMiss, kPutNew, kPutCached, kGetStored, kGetStoredPerBatch };

struct Bench {
  std::unique_ptr<Cache> cache;
  // The keys the loop uses, in a random order with repeats. Threads start at different
  // places in it, so they do not walk the sets in step behind one another.
  std::vector<std::string> keys;
  std::atomic<std::int64_t> next_new_key{0};

  // The key of thread `thread`'s i-th iteration.
  const std::string& Key(int thread, std::size_t i) const {
    return keys[(i + static_cast<std::size_t>(thread) * 997) % keys.size()];
  }
};

// `kWays` keys per set starting with `prefix`.
std::vector<std::string> KeysOfEverySet(std::string_view prefix, int sets) {
  std::vector<std::string> keys;
  for (int way = 0; way < kWays; ++way) {
    for (int set = 0; set < sets; ++set) {
      keys.push_back(KeyInSet(std::string(prefix) + std::to_string(way), set, sets));
    }
  }
  return keys;
}

// 8192 picks from `keys`, at random.
std::vector<std::string> RandomPicks(const std::vector<std::string>& keys) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> pick(0, keys.size() - 1);
  std::vector<std::string> picks(8192);
  for (std::string& key : picks) key = keys[pick(rng)];
  return picks;
}

using BenchMap = std::map<std::pair<Kind, int>, std::unique_ptr<Bench>>;

BenchMap& Benches() {
  static BenchMap benches;
  return benches;
}

// Makes the cache for one kind and number of sets, if it is not there yet: every set's record
// file holds `kWays` keys, which are cached, and
//   kGetHit:    they are pinned, and the loop gets them;
//   kGetMiss:   the loop gets other keys;
//   kPutNew:    the loop puts keys never seen before;
//   kPutCached: the loop puts them again;
//   kGetStored, kGetStoredPerBatch: they are pinned, 1024 more keys per set are stored, which
//               no entry can take, and the loop gets those (kGetStoredPerBatch: with the file
//               check made per batch).
// Runs before the benchmark's threads start.
template <Kind kind>
void Prepare(const benchmark::State& state) {
  const int sets = static_cast<int>(state.range(0));
  std::unique_ptr<Bench>& bench = Benches()[{kind, sets}];
  if (bench != nullptr) return;

  const fs::path dir = BenchRoot() / ("kind" + std::to_string(static_cast<int>(kind)) + "_sets" +
                                      std::to_string(sets));
  fs::remove_all(dir);
  fs::create_directories(dir);
  bench = std::make_unique<Bench>();
  bench->cache = Cache::cacheInit(sets, kWays, dir.string());
  const bool from_file = kind == Kind::kGetStored || kind == Kind::kGetStoredPerBatch;
  if (kind == Kind::kGetStoredPerBatch) bench->cache->SetFileCheck(FileCheck::kEveryBatch);
  const std::vector<std::string> stored = KeysOfEverySet("stored", sets);
  for (const std::string& key : stored) {
    bench->cache->putData(key, kValue);
    if (kind == Kind::kGetHit || from_file) bench->cache->getData(key);
  }
  if (from_file) {
    std::vector<std::string> in_file;
    for (int i = 0; i < 1024 / kWays; ++i) {
      for (const std::string& key : KeysOfEverySet("file" + std::to_string(i) + "_", sets)) {
        bench->cache->putData(key, kValue);
        in_file.push_back(key);
      }
    }
    bench->keys = RandomPicks(in_file);
    return;
  }
  bench->keys = RandomPicks(kind == Kind::kGetMiss ? KeysOfEverySet("absent", sets) : stored);
}

// The cache that Prepare made; safe to call from every thread of the benchmark.
Bench& BenchFor(Kind kind, int sets) { return *Benches().find({kind, sets})->second; }

void BM_GetHit(benchmark::State& state) {
  Bench& bench = BenchFor(Kind::kGetHit, static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    GetResult got = bench.cache->getData(bench.Key(state.thread_index(), i++));
    if (got.status != GetResult::Status::kFound) state.SkipWithError("hit missed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetMiss(benchmark::State& state) {
  Bench& bench = BenchFor(Kind::kGetMiss, static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    GetResult got = bench.cache->getData(bench.Key(state.thread_index(), i++));
    if (got.status != GetResult::Status::kNotFound) state.SkipWithError("absent key found");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetStored(benchmark::State& state) {
  Bench& bench = BenchFor(Kind::kGetStored, static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    GetResult got = bench.cache->getData(bench.Key(state.thread_index(), i++));
    if (got.status != GetResult::Status::kFound) state.SkipWithError("stored key not found");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

// Each thread begins a batch every 16 gets, as a connection's job does for the requests it
// takes.
void BM_GetStoredPerBatch(benchmark::State& state) {
  Bench& bench = BenchFor(Kind::kGetStoredPerBatch, static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    if (i % 16 == 0) bench.cache->BeginBatch();
    GetResult got = bench.cache->getData(bench.Key(state.thread_index(), i++));
    if (got.status != GetResult::Status::kFound) state.SkipWithError("stored key not found");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PutNewKey(benchmark::State& state) {
  const int sets = static_cast<int>(state.range(0));
  Bench& bench = BenchFor(Kind::kPutNew, sets);
  for (auto _ : state) {
    const std::int64_t n = bench.next_new_key.fetch_add(1, std::memory_order_relaxed);
    const std::string key = KeyInSet("new" + std::to_string(n), static_cast<int>(n % sets), sets);
    if (bench.cache->putData(key, kValue) != WriteResult::kOk) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PutCachedKey(benchmark::State& state) {
  Bench& bench = BenchFor(Kind::kPutCached, static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    if (bench.cache->putData(bench.Key(state.thread_index(), i++), kValue) != WriteResult::kOk) {
      state.SkipWithError("put failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void Geometries(benchmark::internal::Benchmark* b) {
  b->ArgName("sets")->Arg(4)->Arg(64)->Threads(1)->Threads(8)->UseRealTime();
}

BENCHMARK(BM_GetHit)->Setup(Prepare<Kind::kGetHit>)->Apply(Geometries);
BENCHMARK(BM_GetMiss)->Setup(Prepare<Kind::kGetMiss>)->Apply(Geometries);
BENCHMARK(BM_GetStored)->Setup(Prepare<Kind::kGetStored>)->Apply(Geometries);
BENCHMARK(BM_GetStoredPerBatch)->Setup(Prepare<Kind::kGetStoredPerBatch>)->Apply(Geometries);
BENCHMARK(BM_PutNewKey)->Setup(Prepare<Kind::kPutNew>)->Apply(Geometries);
BENCHMARK(BM_PutCachedKey)->Setup(Prepare<Kind::kPutCached>)->Apply(Geometries);

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(kv::BenchRoot());
  return 0;
}
