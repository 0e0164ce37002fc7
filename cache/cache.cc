// The cache's operations: lookup, placement, and the put, get and delete that the request
// handler calls, each under the lock of its key's set.
#include "cache/cache.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "cache/checkpoint_scheduler.h"
#include "cache/gather_timer.h"
#include "store/pending_writes.h"

namespace kv {

namespace {

// Text fields of at least this capacity give their memory back when they take a text of less
// than a quarter of it, so an entry's memory follows what it holds.
constexpr std::size_t kShrinkAbove = 4096;

// What every entry of a set holds before the set allocates its entries.
const CacheEntry kFreeEntry{};

void Assign(std::string& field, std::string_view text) {
  if (field.capacity() >= kShrinkAbove && text.size() < field.capacity() / 4) {
    field.clear();
    field.shrink_to_fit();
  }
  field.assign(text);
}

}  // namespace

std::unique_ptr<Cache> Cache::cacheInit(int sets, int nway, Directory data_dir,
                                        std::size_t open_files) {
  if (sets < 1 || nway < 1) return nullptr;
  try {
    return std::make_unique<Cache>(InitTag{}, sets, nway, std::move(data_dir), open_files);
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
}

Cache::Cache(InitTag, int sets, int nway, Directory data_dir, std::size_t open_files)
    : sets_(sets),
      nway_(nway),
      store_(sets, std::move(data_dir), open_files),
      kvc(store_, sets),
      timer_(std::make_unique<GatherTimer>(
          [this](int set, std::uint64_t gathering) { GatheringEnded(set, gathering); })) {}

Cache::~Cache() = default;

namespace {

std::optional<std::uint64_t> Multiply(std::uint64_t a, std::uint64_t b) {
  if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) return std::nullopt;
  return a * b;
}

std::optional<std::uint64_t> Add(std::uint64_t a, std::uint64_t b) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

}  // namespace

std::optional<std::uint64_t> Cache::FixedBytes(int sets, int nway,
                                               std::size_t open_files) {
  const auto set_count = static_cast<std::uint64_t>(sets);
  const std::uint64_t per_set =
      sizeof(Sets::Slot) + sizeof(CacheSet) + PendingWrites::EmptyHeapBytes();
  const std::optional<std::uint64_t> entries =
      Multiply(static_cast<std::uint64_t>(nway), sizeof(CacheEntry));
  if (!entries) return std::nullopt;
  const std::optional<std::uint64_t> set_bytes = Add(per_set, *entries);
  if (!set_bytes) return std::nullopt;
  const std::optional<std::uint64_t> cache_bytes = Multiply(set_count, *set_bytes);
  if (!cache_bytes) return std::nullopt;
  return Add(*cache_bytes, RecordStore::FixedBytes(sets, open_files));
}

int Cache::setValue(std::size_t n) const { return store_.SetOf(n); }

const CacheEntry& Cache::entry(int set, int position) const {
  const CacheSet* made = kvc.Made(set);
  return made == nullptr || made->entries.empty() ? kFreeEntry : made->entries[position];
}

int Cache::lastVisited(int set) const {
  const CacheSet* made = kvc.Made(set);
  return made == nullptr ? -1 : made->lastVisited;
}

int Cache::isPresent(int set, std::string_view key) {
  for (int position = 0; position < static_cast<int>(kvc[set].entries.size()); ++position) {
    const CacheEntry& e = kvc[set].entries[position];
    if (e.invalid == 0 && e.key == key) return position;
  }
  return -1;
}

void Cache::findSlot(int set, std::string_view key, std::string_view value) {
  // kvc[set] itself, not a reference to it, so that the analysis sees the lock that is held.
  if (kvc[set].entries.empty()) {
    try {
      kvc[set].entries.resize(nway_);
    } catch (const std::bad_alloc&) {
      return;
    } catch (const std::length_error&) {
      return;
    }
  }
  int position = (kvc[set].lastVisited + 1) % nway_;
  for (int step = 0; step < nway_; ++step) {
    position = (position + step) % nway_;
    CacheEntry& e = kvc[set].entries[position];
    if (e.pinned != 0) continue;
    if (e.invalid == 0) counters_.lookups.Add(CacheCounters::kEviction);
    Assign(e.key, key);
    Assign(e.value, value);
    e.invalid = 0;
    kvc[set].lastVisited = position;
    return;
  }
}

void Cache::updateCache(int set, int position, std::string_view value) {
  CacheEntry& e = kvc[set].entries[position];
  Assign(e.value, value);
  e.isReferenced = 0;
}

void Cache::CachePut(int set, std::string_view key, std::string_view value) {
  if (const int position = isPresent(set, key); position != -1) {
    updateCache(set, position, value);
  } else {
    findSlot(set, key, value);
  }
}

void Cache::CacheDelete(int set, std::string_view key) {
  if (const int position = isPresent(set, key); position != -1) {
    CacheEntry& e = kvc[set].entries[position];
    e.invalid = 1;
    e.isReferenced = 0;
  }
}

namespace {

// Makes a write through Cache::Write and waits for its outcome.
template <typename Start>
WriteResult WaitFor(Start start) {
  Mutex mutex;
  CondVar done;
  std::optional<WriteResult> outcome;
  start([&](WriteResult result) {
    const MutexLock lock(mutex);
    outcome = result;
    done.NotifyAll();
  });
  const MutexLock lock(mutex);
  while (!outcome) done.Wait(mutex);
  return *outcome;
}

}  // namespace

WriteResult Cache::putData(std::string_view key, std::string_view value) noexcept {
  if (journal_) {
    return WaitFor([&](WriteDone done) {
      Write(RecordWrite::Kind::kPut, std::string(key), std::string(value), std::move(done));
    });
  }
  const int set = setValue(key.size());
  const MutexLock lock(kvc[set].setLock);
  if (store_.writeRecordToFile(key, value) == StoreResult::kIoError) {
    return WriteResult::kStorageError;
  }
  CachePut(set, key, value);
  return WriteResult::kOk;
}

std::optional<GetResult> Cache::FindCached(int set, std::string_view key) {
  const int position = isPresent(set, key);
  if (position == -1) {
    // A journaled write that the record file does not hold yet answers in its place.
    const std::optional<PendingWrites::Found> pending = kvc[set].pending.Find(key);
    if (!pending) return std::nullopt;
    counters_.lookups.Add(CacheCounters::kMiss);
    if (!pending->present) return GetResult{.status = GetResult::Status::kNotFound, .value = {}};
    findSlot(set, key, pending->value);
    return GetResult{.status = GetResult::Status::kFound, .value = std::string(pending->value)};
  }
  counters_.lookups.Add(CacheCounters::kHit);
  CacheEntry& e = kvc[set].entries[position];
  if (e.isReferenced == 0) {  // a hit on a read entry writes nothing
    e.pinned = 1;
    e.isReferenced = 1;
  }
  return GetResult{.status = GetResult::Status::kFound, .value = e.value};
}

GetResult Cache::getData(std::string_view key) noexcept {
  using Status = GetResult::Status;
  const int set = setValue(key.size());
  {
    const MutexLock lock(kvc[set].setLock);
    if (std::optional<GetResult> hit = FindCached(set, key)) return *std::move(hit);
  }
  // A miss: the record file is looked at (when it must be) before the lock is taken again, and
  // everything from the lookup on is one operation under the lock.
  const RecordCheck ahead = store_.CheckAhead(key);
  const MutexLock lock(kvc[set].setLock);
  if (std::optional<GetResult> hit = FindCached(set, key)) return *std::move(hit);
  counters_.lookups.Add(CacheCounters::kMiss);

  StoredValue stored = store_.restoreFromFile(key, &ahead);
  switch (stored.result) {
    case StoreResult::kOk:
      break;
    case StoreResult::kNotFound:
      return {.status = Status::kNotFound, .value = {}};
    case StoreResult::kIoError:
      return {.status = Status::kStorageError, .value = {}};
    case StoreResult::kTooLong:
      return {.status = Status::kTooLong, .value = {}};
  }
  if (stored.value.size() > kMaxCachedValue) return {.status = Status::kTooLong, .value = {}};
  findSlot(set, key, stored.value);
  return {.status = Status::kFound, .value = std::move(stored.value)};
}

WriteResult Cache::delData(std::string_view key) noexcept {
  if (journal_) {
    return WaitFor([&](WriteDone done) {
      Write(RecordWrite::Kind::kDelete, std::string(key), std::string(), std::move(done));
    });
  }
  const int set = setValue(key.size());
  const MutexLock lock(kvc[set].setLock);
  const StoreResult removed = store_.delRecord(key);
  if (removed == StoreResult::kIoError) return WriteResult::kStorageError;
  CacheDelete(set, key);
  return removed == StoreResult::kOk ? WriteResult::kOk : WriteResult::kNotFound;
}

void Cache::Write(RecordWrite::Kind kind, std::string key, std::string value,
                  WriteDone done) noexcept {
  if (journal_) {
    JournalWrite({kind, std::move(key), std::move(value), std::move(done)});
    return;
  }
  const int set = setValue(key.size());
  CacheSet& s = kvc[set];
  {
    const MutexLock lock(s.queue_mutex);
    s.queue.push_back({kind, std::move(key), std::move(value), std::move(done)});
    if (s.committing) {
      // The thread making the set's batch takes it next, or the gathering batch waits for more.
      if (s.gathering == 0 || s.queue.size() < s.gather_until) return;
      s.gathering = 0;  // this write completes the count: its thread makes the batch
    }
    s.committing = true;
  }
  CommitQueued(set, /*stay=*/false);
}

void Cache::GatheringEnded(int set, std::uint64_t gathering) noexcept {
  CacheSet& s = kvc[set];
  {
    const MutexLock lock(s.queue_mutex);
    if (s.gathering != gathering) return;  // the count started it, or it was never gathering
    s.gathering = 0;
    if (s.queue.empty()) {
      s.committing = false;
      return;
    }
  }
  if (deferral_ && deferral_([this, set] { CommitQueued(set, /*stay=*/true); })) return;
  CommitQueued(set, /*stay=*/true);
}

void Cache::CommitQueued(int set, bool stay) noexcept {
  using Clock = GatherTimer::Clock;
  CacheSet& s = kvc[set];
  auto next_batch = [this, set] { CommitQueued(set, /*stay=*/true); };
  for (;;) {
    std::vector<QueuedWrite> batch;
    {
      const MutexLock lock(s.queue_mutex);
      if (s.queue.empty()) {
        s.committing = false;
        return;
      }
      batch.swap(s.queue);
    }
    std::vector<WriteResult> results = MakeBatch(set, batch);

    // What comes next: the writes that came while the batch was made, at once, or after they
    // have gathered (see the header). Either way the set stays committing while this thread
    // calls back, so that what the callbacks write waits too.
    bool more = false;
    std::uint64_t gathering = 0;
    {
      const MutexLock lock(s.queue_mutex);
      more = !s.queue.empty();
      if (batch.size() > 1 && batch.size() < kGatherBelow && s.queue.size() < batch.size() &&
          gather_wait_.count() > 0) {
        gathering = ++s.gatherings;
        s.gathering = gathering;
        s.gather_until = batch.size();
      }
    }
    if (gathering != 0) {
      if (!timer_->Add(Clock::now() + gather_wait_, set, gathering)) {
        // No timer: go on at once, unless a write completed the count meanwhile and its
        // thread makes the batch.
        const MutexLock lock(s.queue_mutex);
        if (s.gathering == gathering) {
          s.gathering = 0;
          gathering = 0;
        }
      }
    }
    const bool handed_on = gathering == 0 && more && !stay && deferral_ && deferral_(next_batch);
    Report(std::move(batch), std::move(results));
    if (handed_on || gathering != 0) return;
    if (!stay) {
      {
        const MutexLock lock(s.queue_mutex);
        if (s.queue.empty()) {
          s.committing = false;
          return;
        }
      }
      if (deferral_ && deferral_(next_batch)) return;
    }
  }
}

void Cache::Report(std::vector<QueuedWrite> batch, std::vector<WriteResult> results) noexcept {
  auto call = [](const std::vector<QueuedWrite>& writes, const std::vector<WriteResult>& made,
                 std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) writes[i].done(made[i]);
  };
  const std::size_t n = batch.size();
  if (n <= kReportShare || !deferral_) {
    call(batch, results, 0, n);
    return;
  }
  auto shared = std::make_shared<std::pair<std::vector<QueuedWrite>, std::vector<WriteResult>>>(
      std::move(batch), std::move(results));
  std::size_t here = n;  // the shares from here on are reported on this thread
  for (std::size_t begin = kReportShare; begin < n; begin += kReportShare) {
    const std::size_t end = std::min(n, begin + kReportShare);
    if (!deferral_(
            [shared, call, begin, end] { call(shared->first, shared->second, begin, end); })) {
      here = begin;
      break;
    }
  }
  call(shared->first, shared->second, 0, kReportShare);
  call(shared->first, shared->second, here, n);
}

std::vector<WriteResult> Cache::MakeBatch(int set, const std::vector<QueuedWrite>& batch) noexcept {
  std::vector<RecordWrite> writes;
  writes.reserve(batch.size());
  for (const QueuedWrite& queued : batch) {
    writes.push_back({.kind = queued.kind, .key = queued.key, .value = queued.value});
  }
  std::vector<StoreResult> stored(batch.size(), StoreResult::kIoError);
  {
    const MutexLock lock(kvc[set].setLock);
    store_.ApplyBatch(writes, stored);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (stored[i] == StoreResult::kIoError) continue;
      if (batch[i].kind == RecordWrite::Kind::kPut) {
        CachePut(set, batch[i].key, batch[i].value);
      } else {
        CacheDelete(set, batch[i].key);
      }
    }
  }
  std::vector<WriteResult> results;
  results.reserve(batch.size());
  for (const StoreResult result : stored) {
    results.push_back(result == StoreResult::kOk         ? WriteResult::kOk
                      : result == StoreResult::kNotFound ? WriteResult::kNotFound
                                                         : WriteResult::kStorageError);
  }
  return results;
}

}  // namespace kv
