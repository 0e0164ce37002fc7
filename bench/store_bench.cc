// Costs of the record store's operations on one set holding 1k to 1M keys, with 16-byte and
// 4 KiB values, next to the cost of copying the set's whole record file in the kernel (plainly,
// and into a new file renamed over an old one, as an atomic rewrite must).
//
// Record files are made under $KV_BENCH_DIR (default: ./store_bench_data), one directory per
// size, and removed at the end. The 1M-key, 4 KiB set is a 4 GiB file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/heap.h"
#include "store/record_store.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

fs::path BenchRoot() {
  const char* dir = std::getenv("KV_BENCH_DIR");
  return dir != nullptr ? fs::path(dir) : fs::current_path() / "store_bench_data";
}

// All keys have the same length, so every key belongs to the one set of the store.
std::string KeyName(std::int64_t i) {
  const std::string digits = std::to_string(i);
  return "key" + std::string(9 - digits.size(), '0') + digits;
}

// A record file of `keys` lines, and a store over it whose index is already built.
struct Dataset {
  fs::path dir;
  std::int64_t keys;
  std::string value;
  std::unique_ptr<RecordStore> store;
  std::int64_t next_new_key;  // keys beyond `keys` taken by new-key writes

  fs::path record_file() const { return dir / "kvstore_setid_0.csv"; }
};

Dataset& DatasetFor(std::int64_t keys, std::int64_t value_size) {
  static std::map<std::pair<std::int64_t, std::int64_t>, Dataset> datasets;
  auto [it, fresh] = datasets.try_emplace({keys, value_size});
  Dataset& d = it->second;
  if (!fresh) return d;

  d.dir = BenchRoot() / ("set_" + std::to_string(keys) + "_" + std::to_string(value_size));
  fs::remove_all(d.dir);
  fs::create_directories(d.dir);
  d.keys = keys;
  d.value = std::string(value_size, 'v');
  d.next_new_key = keys;
  {
    const UniqueFd out = OpenFile(d.record_file(), O_WRONLY | O_CREAT | O_TRUNC);
    std::string block;
    for (std::int64_t i = 0; i < keys; ++i) {
      block.append(KeyName(i)).append(1, ',').append(d.value).append(1, '\n');
      if (block.size() >= (8 << 20)) {
        WriteAll(out.get(), block);
        block.clear();
      }
    }
    WriteAll(out.get(), block);
  }
  d.store = std::make_unique<RecordStore>(1, d.dir.string());
  d.store->restoreFromFile(KeyName(0));  // builds the index
  return d;
}

std::uint64_t FileSize(const Dataset& d) { return fs::file_size(d.record_file()); }

// Present keys in a random order, so lookups do not walk the file in sequence.
std::vector<std::string> ShuffledKeys(std::int64_t keys, std::size_t count) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::int64_t> pick(0, keys - 1);
  std::vector<std::string> names(count);
  for (std::string& name : names) name = KeyName(pick(rng));
  return names;
}

void BM_LookupHit(benchmark::State& state) {
  Dataset& d = DatasetFor(state.range(0), state.range(1));
  const std::vector<std::string> names = ShuffledKeys(d.keys, 4096);
  std::size_t i = 0;
  for (auto _ : state) {
    StoredValue found = d.store->restoreFromFile(names[i++ % names.size()]);
    if (found.result != StoreResult::kOk) state.SkipWithError("key not found");
    benchmark::DoNotOptimize(found);
  }
}

// The same lookups with the record file looked at once per batch of 16, as in a server whose
// jobs begin a batch for the requests they take (no stat in between).
void BM_LookupHitPerBatch(benchmark::State& state) {
  Dataset& d = DatasetFor(state.range(0), state.range(1));
  const std::vector<std::string> names = ShuffledKeys(d.keys, 4096);
  d.store->SetFileCheck(FileCheck::kEveryBatch);  // one thread: safe to switch between runs
  std::size_t i = 0;
  for (auto _ : state) {
    if (i % 16 == 0) d.store->BeginBatch();
    StoredValue found = d.store->restoreFromFile(names[i++ % names.size()]);
    if (found.result != StoreResult::kOk) state.SkipWithError("key not found");
    benchmark::DoNotOptimize(found);
  }
  d.store->SetFileCheck(FileCheck::kEveryOperation);
}

void BM_LookupMiss(benchmark::State& state) {
  Dataset& d = DatasetFor(state.range(0), state.range(1));
  const std::string absent = "nokey000000x";
  for (auto _ : state) {
    StoredValue found = d.store->restoreFromFile(absent);
    benchmark::DoNotOptimize(found);
  }
}

void BM_WriteNewKey(benchmark::State& state) {
  Dataset& d = DatasetFor(state.range(0), state.range(1));
  for (auto _ : state) {
    if (d.store->writeRecordToFile(KeyName(d.next_new_key++), d.value) != StoreResult::kOk) {
      state.SkipWithError("write failed");
    }
  }
}

// What an append pays so that readers never see it half-written: an exclusive flock on the
// record file, taken and given back (the whole difference between a new-key write with and
// without the lock).
void BM_AppendLock(benchmark::State& state) {
  Dataset& d = DatasetFor(state.range(0), state.range(1));
  const UniqueFd record = OpenFile(d.record_file(), O_RDWR | O_APPEND);
  for (auto _ : state) {
    const FileLock lock(record.get(), FileLock::Mode::kExclusive);
    if (!lock.held()) state.SkipWithError("flock failed");
  }
}

// Rewrites present keys, starting in the middle of the file. A rewrite copies everything
// but the key's line, so its cost does not depend on where the line stands.
void BM_RewriteMiddleKey(benchmark::State& state) {
  Dataset& d = DatasetFor(state.range(0), state.range(1));
  std::int64_t next = d.keys / 2;
  const std::uint64_t file_size = FileSize(d);
  for (auto _ : state) {
    if (d.store->writeRecordToFile(KeyName(next++ % d.keys), d.value) != StoreResult::kOk) {
      state.SkipWithError("rewrite failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

// Deletes keys from the middle; each is written back (untimed) so the set keeps its size.
void BM_DeleteMiddleKey(benchmark::State& state) {
  Dataset& d = DatasetFor(state.range(0), state.range(1));
  std::int64_t next = d.keys / 2;
  const std::uint64_t file_size = FileSize(d);
  for (auto _ : state) {
    const std::string key = KeyName(next++ % d.keys);
    if (d.store->delRecord(key) != StoreResult::kOk) state.SkipWithError("delete failed");
    state.PauseTiming();
    d.store->writeRecordToFile(key, d.value);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

// The floor for a rewrite: the whole record file copied once in the kernel.
void BM_CopyWholeFile(benchmark::State& state) {
  Dataset& d = DatasetFor(state.range(0), state.range(1));
  const fs::path copy = d.dir / "copy.csv";
  const std::uint64_t file_size = FileSize(d);
  for (auto _ : state) {
    const UniqueFd in = OpenFile(d.record_file(), O_RDONLY);
    const UniqueFd out = OpenFile(copy, O_WRONLY | O_CREAT | O_TRUNC);
    if (!CopyRange(in.get(), 0, out.get(), 0, file_size)) state.SkipWithError("copy failed");
  }
  fs::remove(copy);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

// The floor for an atomic rewrite: a copy of the record file is itself copied into a new
// file, which is then renamed over it, again and again, as the store's rewrites do. Besides
// the copy, each round pays for the rename (ext4 starts writing the new file out) and for
// freeing the replaced file.
void BM_CopyAndReplace(benchmark::State& state) {
  Dataset& d = DatasetFor(state.range(0), state.range(1));
  const fs::path mirror = d.dir / "mirror.csv";
  const fs::path fresh = d.dir / "fresh.csv";
  fs::copy_file(d.record_file(), mirror, fs::copy_options::overwrite_existing);
  const std::uint64_t file_size = FileSize(d);
  for (auto _ : state) {
    const UniqueFd in = OpenFile(mirror, O_RDWR | O_APPEND);  // as the store opens it
    const UniqueFd out = OpenFile(fresh, O_WRONLY | O_CREAT | O_TRUNC);
    if (!CopyRange(in.get(), 0, out.get(), 0, file_size) ||
        std::rename(fresh.c_str(), mirror.c_str()) != 0) {
      state.SkipWithError("copy failed");
    }
  }
  fs::remove(mirror);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

// The first operation on a set reads its whole file to build the index; reports the heap
// the index takes per line.
void BM_FirstUse(benchmark::State& state) {
  Dataset& d = DatasetFor(state.range(0), state.range(1));
  const std::uint64_t file_size = FileSize(d);
  double index_bytes = 0;
  for (auto _ : state) {
    const std::size_t heap_before = HeapBytesInUse();
    auto store = std::make_unique<RecordStore>(1, d.dir.string());
    benchmark::DoNotOptimize(store->restoreFromFile(KeyName(0)));
    state.PauseTiming();
    index_bytes = static_cast<double>(HeapBytesInUse() - heap_before);
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
  state.counters["index_bytes_per_line"] = index_bytes / static_cast<double>(d.keys);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"keys", "value"});
  for (std::int64_t value : {16, 4096}) {
    for (std::int64_t keys : {1'000, 10'000, 100'000, 1'000'000}) b->Args({keys, value});
  }
}

BENCHMARK(BM_LookupHit)->Apply(Sizes);
BENCHMARK(BM_LookupHitPerBatch)->Apply(Sizes);
BENCHMARK(BM_LookupMiss)->Apply(Sizes);
BENCHMARK(BM_AppendLock)->Args({1'000, 16})->ArgNames({"keys", "value"});
BENCHMARK(BM_RewriteMiddleKey)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeleteMiddleKey)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyWholeFile)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyAndReplace)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstUse)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // New-key writes grow the set, so they run a bounded number of times: no more than the set
  // holds, and at most 10000.
  for (std::int64_t value : {16, 4096}) {
    for (std::int64_t keys : {1'000, 10'000, 100'000, 1'000'000}) {
      benchmark::RegisterBenchmark("BM_WriteNewKey", kv::BM_WriteNewKey)
          ->Args({keys, value})
          ->ArgNames({"keys", "value"})
          ->Iterations(std::min<std::int64_t>(keys, 10'000));
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(kv::BenchRoot());
  return 0;
}
