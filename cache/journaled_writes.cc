// The cache's journaled write path: writes checked, journaled in batches of all sets, applied
// to the sets' pending writes and entries, and answered; checkpoints that bring each set's
// record file up to date; the journal's segments retired behind them.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/heap.h"
#include "cache/cache.h"
#include "cache/checkpoint_scheduler.h"
#include "store/journal_format.h"

namespace kv {
namespace {

// How long a thread whose write found the journal idle goes on making batches before it hands
// the lead to another.
constexpr std::chrono::microseconds kLeadFor{500};
// The sets a batch must touch, at most two writes each on average, for its writers to look at
// their sets' files themselves.
constexpr std::size_t kWritersLookFrom = 8;
// How often, at most, checkpoints look for journal segments to remove.
constexpr std::chrono::milliseconds kRetireEvery{50};
// The bytes pending writes must have freed since the heap was last given back to the system
// before it is again.
constexpr std::size_t kTrimAfterFreed = std::size_t{8} << 20;
// Free space kept beyond what a batch and the rewrites it causes take, before writes bypass
// the journal.
constexpr std::uint64_t kJournalRoomSlack = std::uint64_t{1} << 20;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Accounts for a change of a set's pending writes made while it lives: the bytes they hold,
// and their oldest sequence number, which the journal's retiring needs. REQUIRES: the set's
// lock is held for its whole life. Its end takes oldest_mutex_ under the set's lock, the one
// place they meet (the set's lock first).
class Cache::PendingChange {
 public:
  PendingChange(Cache& cache, int set) REQUIRES(cache.kvc[set].setLock)
      : cache_(cache), pending_(cache.kvc[set].pending) {
    bytes_ = pending_.Bytes();
    count_ = pending_.count();
    oldest_ = pending_.oldest_lsn().value_or(0);
  }
  ~PendingChange() {
    cache_.pending_bytes_.fetch_add(pending_.Bytes() - bytes_, std::memory_order_relaxed);
    cache_.counters_.pending_writes.Add(static_cast<std::int64_t>(pending_.count()) -
                                        static_cast<std::int64_t>(count_));
    const std::uint64_t oldest = pending_.oldest_lsn().value_or(0);
    if (oldest != oldest_) cache_.OldestChanged(oldest_, oldest, NowNs());
  }
  PendingChange(const PendingChange&) = delete;
  PendingChange& operator=(const PendingChange&) = delete;

 private:
  Cache& cache_;
  const PendingWrites& pending_;
  std::size_t bytes_ = 0;
  std::size_t count_ = 0;
  std::uint64_t oldest_ = 0;
};

void Cache::StartJournal(std::unique_ptr<Journal> journal, bool write_through,
                         std::size_t checkpoint_threads) {
  journal_ = std::move(journal);
  shown_journal_.store(journal_.get(), std::memory_order_release);
  write_through_ = write_through;
  scheduler_ = std::make_unique<CheckpointScheduler>(
      checkpoint_threads, [this](int set) { return CheckpointSet(set); },
      [this] {
        RetireJournal(/*now=*/true);
        TrimIfDrained();
      });
}

void Cache::LoadPending(const std::vector<UnplacedWrite>& writes) {
  std::map<int, std::size_t> counts;
  for (const UnplacedWrite& write : writes) {
    const int set = setValue(write.key.size());
    {
      const MutexLock lock(kvc[set].setLock);
      const PendingChange change(*this, set);
      kvc[set].pending.Add(write.kind, write.key, write.value, write.position, 0);
    }
    ++counts[set];
  }
  for (const auto& [set, count] : counts) {
    scheduler_->Wrote(set, count, /*file_bytes=*/0, /*urgent=*/false);
  }
}

JournalStop Cache::StopJournal() {
  JournalStop stop;
  if (!journal_) return stop;
  const bool drained = scheduler_->Drain();
  scheduler_.reset();
  if (drained) {
    if (!journal_->RemoveAll()) {
      stop.clean = false;
      stop.error = "the journal could not be removed";
    }
    journal_.reset();
    return stop;
  }
  stop.clean = false;
  for (int set = 0; set < sets_; ++set) {
    if (kvc.Made(set) == nullptr) continue;  // never used: nothing pending
    const MutexLock lock(kvc[set].setLock);
    stop.writes += kvc[set].pending.newer_count();
  }
  stop.error = "record files could not take every write";
  if (!journal_->Flush()) stop.error += "; the journal could not be flushed";
  journal_.reset();
  return stop;
}

void Cache::JournalWrite(QueuedWrite write) noexcept {
  if (writers_look_.load(std::memory_order_relaxed)) {
    write.ahead = store_.CheckAhead(write.key);
    write.rewritable = store_.DataDirWritable() && store_.TempCanBeMade(setValue(write.key.size()));
    write.looked = true;
  }
  {
    const MutexLock lock(journal_mutex_);
    journal_queue_.push_back(std::move(write));
    if (leading_) return;
    leading_ = true;
  }
  LeadJournal(/*stay=*/false);
}

void Cache::LeadJournal(bool stay) noexcept {
  auto next_batch = [this] { LeadJournal(/*stay=*/true); };
  // A caller leads for a while and then hands the lead on, so that its own connection is not
  // kept waiting; a deferred job leads while there are writes.
  const auto hand_on_at = std::chrono::steady_clock::now() + kLeadFor;
  for (;;) {
    std::vector<QueuedWrite> batch;
    {
      const MutexLock lock(journal_mutex_);
      if (journal_queue_.empty()) {
        leading_ = false;
        return;
      }
      // As many writes as one append should carry, in their order; the rest wait.
      const std::size_t most =
          std::min<std::uint64_t>(kJournalBatchBytes, journal_->segment_bytes() / 2);
      std::size_t bytes = 0;
      while (!journal_queue_.empty()) {
        const QueuedWrite& next = journal_queue_.front();
        const std::size_t size = next.key.size() + next.value.size();
        if (!batch.empty() && bytes + size > most) break;
        bytes += size;
        batch.push_back(std::move(journal_queue_.front()));
        journal_queue_.pop_front();
      }
    }
    WaitForRoom();
    scheduler_->BatchBegan();
    std::vector<WriteResult> results = JournalBatch(batch);
    scheduler_->BatchEnded();
    // The writes whose answers wait for a checkpoint have no callback left here.
    auto answered =
        std::make_shared<std::pair<std::vector<QueuedWrite>, std::vector<WriteResult>>>();
    answered->first.reserve(batch.size());
    answered->second.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!batch[i].done) continue;
      answered->first.push_back(std::move(batch[i]));
      answered->second.push_back(results[i]);
    }
    bool more = false;
    {
      const MutexLock lock(journal_mutex_);
      more = !journal_queue_.empty();
      // Nothing waits: the lead ends before the answers go, so that a write coming while
      // they are sent leads a batch of its own at once.
      if (!more) leading_ = false;
    }
    if (!more) {
      Report(std::move(answered->first), std::move(answered->second));
      return;
    }
    // More writes wait: this thread journals them while other threads send the answers.
    if (answered->first.empty() || !deferral_ || !deferral_([this, answered] {
          Report(std::move(answered->first), std::move(answered->second));
        })) {
      Report(std::move(answered->first), std::move(answered->second));
    }
    if (!stay && std::chrono::steady_clock::now() >= hand_on_at && deferral_ &&
        deferral_(next_batch)) {
      return;
    }
  }
}

namespace {

// The records of a batch in blocks of 256 KiB or more come from the allocator's arena that hands
// its pages back at once (base/heap.cc): made anew for each batch, their pages would be faulted
// in again every time. So each thread keeps the last batch's buffer, up to this size.
constexpr std::size_t kKeptRecordsBytes = std::size_t{8} << 20;
std::string& KeptRecords() {
  thread_local std::string kept;
  return kept;
}

// Gives a batch's records buffer back to the thread when the batch is done.
class RecordsKept {
 public:
  explicit RecordsKept(std::string& records) : records_(records) {}
  ~RecordsKept() {
    records_.clear();
    if (records_.capacity() <= kKeptRecordsBytes) KeptRecords().swap(records_);
  }
  RecordsKept(const RecordsKept&) = delete;
  RecordsKept& operator=(const RecordsKept&) = delete;

 private:
  std::string& records_;
};

}  // namespace

std::vector<WriteResult> Cache::JournalBatch(std::vector<QueuedWrite>& batch) noexcept {
  BatchPlan plan = PlanBatch(batch);
  const RecordsKept kept(plan.records);
  if (plan.count == 0) return std::move(plan.results);
  // On a nearly full disk the journal's copy of the writes would take the room that the
  // rewrites of their files need: then they are made in the files at once, as without a
  // journal, once every pending write is in its file.
  if (!store_.RoomFor(plan.records.size() + 2 * plan.rewrite_room + kJournalRoomSlack)) {
    return DirectBatch(batch, plan.journaled, std::move(plan.results));
  }
  const std::optional<std::uint64_t> first = AppendBatch(plan);
  if (!first) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (plan.journaled[i]) plan.results[i] = WriteResult::kStorageError;
    }
    return std::move(plan.results);
  }
  MakePending(batch, plan, *first);
  return std::move(plan.results);
}

Cache::BatchPlan Cache::PlanBatch(std::vector<QueuedWrite>& batch) noexcept {
  const std::size_t n = batch.size();
  BatchPlan plan;
  plan.records.swap(KeptRecords());
  plan.results.assign(n, WriteResult::kStorageError);
  plan.replaced.assign(n, 0);
  plan.journaled.assign(n, false);
  // The writes set by set, each set's in their order: a set's lock is taken once per step.
  // Keys of different sets are different keys, so the journal may hold them in this order.
  std::vector<std::size_t>& order = plan.order;
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return setValue(batch[a].key.size()) < setValue(batch[b].key.size());
  });
  // What the earlier writes of this batch make of a key, before any of them is pending.
  struct Seen {
    bool present;
    std::uint64_t line_bytes;
  };
  std::unordered_map<std::string_view, Seen> seen;
  std::vector<WriteResult>& results = plan.results;
  std::vector<std::uint64_t>& replaced = plan.replaced;
  std::vector<bool>& journaled = plan.journaled;
  std::string& records = plan.records;
  std::size_t& count = plan.count;
  std::uint64_t& rewrite_room = plan.rewrite_room;
  std::vector<BatchPlan::Touched>& touched = plan.touched;
  std::optional<bool> dir_writable;  // asked at most once per batch

  // 1. Which writes can be placed: each is judged after the earlier ones of the batch. With a
  // watch of the data directory, one read of its events serves every look of the batch.
  const std::uint64_t epoch = store_.WatchEpoch();
  std::size_t sets_seen = 0;
  for (std::size_t from = 0; from < n;) {
    const int set = setValue(batch[order[from]].key.size());
    std::size_t to = from;
    while (to < n && setValue(batch[order[to]].key.size()) == set) ++to;
    // The looks of the set's newest write serve the batch's writes of the set; if its writer
    // took none, they are taken now, before the set's lock.
    const QueuedWrite& newest = batch[order[to - 1]];
    const RecordCheck ahead = newest.looked ? newest.ahead : store_.CheckAhead(newest.key, epoch);
    std::optional<bool> rewritable;
    if (newest.looked) rewritable = newest.rewritable;
    std::int64_t growth = 0;  // of the set's file, by the batch's writes so far
    std::uint64_t file_bytes = 0;
    std::size_t accepted = 0;
    const MutexLock lock(kvc[set].setLock);
    for (std::size_t k = from; k < to; ++k) {
      const std::size_t i = order[k];
      const QueuedWrite& write = batch[i];
      const bool put = write.kind == RecordWrite::Kind::kPut;
      if (kvc[set].checkpoint_failed) continue;
      const Placement placement = store_.CheckPlacement(write.key, /*create=*/put, &ahead);
      if (placement.result == StoreResult::kIoError) continue;
      std::optional<Seen> before;
      if (const auto it = seen.find(write.key); it != seen.end()) {
        before = it->second;
      } else if (const std::optional<PendingWrites::Found> found =
                     kvc[set].pending.Find(write.key)) {
        before = Seen{found->present, found->line_bytes};
      } else if (placement.result == StoreResult::kOk) {
        before = Seen{placement.present, placement.key_bytes};
      }
      const bool present = before && before->present;
      if (!put && placement.result == StoreResult::kNotFound && !present) {
        results[i] = WriteResult::kNotFound;  // no record file, nothing to journal
        continue;
      }
      // A line of the file cut out needs a rewrite, and so a directory that may be written
      // to and a temporary file that may be made.
      if (placement.present) {
        if (!dir_writable) dir_writable = store_.DataDirWritable(epoch);
        if (!rewritable) rewritable = *dir_writable && store_.TempCanBeMade(set, epoch);
        if (!*rewritable) continue;
      }
      const std::uint64_t old_bytes = before ? before->line_bytes : 0;
      const std::uint64_t new_bytes = put ? write.key.size() + write.value.size() + 2 : 0;
      const std::int64_t projected =
          static_cast<std::int64_t>(placement.file_size) + kvc[set].pending.growth() + growth;
      const std::int64_t after =
          projected - static_cast<std::int64_t>(old_bytes) + static_cast<std::int64_t>(new_bytes);
      // The journal holds the write too, until its checkpoint has been made.
      const std::uint64_t journal_bytes = kJournalRecordHeaderBytes + kJournalPayloadHeadBytes +
                                          write.key.size() + (put ? write.value.size() : 0);
      if (put &&
          !store_.AdmitGrowth(static_cast<std::uint64_t>(std::max<std::int64_t>(projected, 0)),
                              static_cast<std::uint64_t>(std::max<std::int64_t>(after, 0)),
                              new_bytes, journal_bytes)) {
        continue;
      }
      growth += after - projected;
      rewrite_room = std::max<std::uint64_t>(rewrite_room, std::max<std::int64_t>(after, 0));
      file_bytes = placement.file_size;
      seen[write.key] = Seen{put, new_bytes};
      replaced[i] = old_bytes;
      results[i] = put || present ? WriteResult::kOk : WriteResult::kNotFound;
      journaled[i] = true;
      AppendJournalRecord(records, write.kind, write.key, write.value);
      ++count;
      ++accepted;
    }
    if (accepted > 0) touched.push_back({set, accepted, file_bytes});
    from = to;
    ++sets_seen;
  }
  // Batches spread over many sets, about one write each, look nearly as often as their
  // writers would: then the writers look, each on its own thread, and the batch maker uses
  // their looks. (With a few sets, the looks of a batch are fewer than its writes by far, and
  // a writer's own would only lengthen its way to the answer. With a watch of the data
  // directory the batch's looks are a read of its events and no more.)
  writers_look_.store(!store_.watching() && sets_seen >= kWritersLookFrom && 2 * sets_seen > n,
                      std::memory_order_relaxed);
  return plan;
}

std::optional<std::uint64_t> Cache::AppendBatch(const BatchPlan& plan) noexcept {
  // 2. One append for the batch. Until its writes are pending, the journal keeps all of them.
  std::optional<std::uint64_t> first;
  const std::string& records = plan.records;
  const std::size_t count = plan.count;
  {
    const MutexLock lock(oldest_mutex_);
    journaling_from_ = journal_->next_sequence();
  }
  first = journal_->Append(records, count);
  if (!first && (errno == ENOSPC || errno == EDQUOT)) {
    // The journal's room is taken by writes that wait for their checkpoints: once they are
    // made, their segments go, and the batch is tried once more.
    WaitForCheckpoints();
    first = journal_->Append(records, count);
  }
  if (!first) {
    const MutexLock lock(oldest_mutex_);
    journaling_from_ = 0;
  }
  return first;
}

void Cache::MakePending(std::vector<QueuedWrite>& batch, BatchPlan& plan,
                        std::uint64_t first) noexcept {
  const std::size_t n = batch.size();
  const std::vector<std::size_t>& order = plan.order;
  // 3. The writes become pending, visible to gets, and change the cache; in the journal's
  // order, so that each gets its sequence number.
  std::uint64_t sequence = first;
  for (std::size_t from = 0; from < n;) {
    const int set = setValue(batch[order[from]].key.size());
    std::size_t to = from;
    while (to < n && setValue(batch[order[to]].key.size()) == set) ++to;
    {
      const MutexLock lock(kvc[set].setLock);
      const PendingChange change(*this, set);
      PendingWrites& pending = kvc[set].pending;
      for (std::size_t k = from; k < to; ++k) {
        const std::size_t i = order[k];
        if (!plan.journaled[i]) continue;
        QueuedWrite& write = batch[i];
        if (write.kind == RecordWrite::Kind::kPut) {
          CachePut(set, write.key, write.value);
        } else {
          CacheDelete(set, write.key);
        }
        // The write's strings are not needed after this: the pending write takes them over.
        pending.Adopt(write.kind, std::move(write.key), std::move(write.value), sequence,
                      plan.replaced[i]);
        if (write_through_) {
          kvc[set].awaiting.push_back({sequence, plan.results[i], std::move(write.done)});
          write.done = nullptr;
        }
        ++sequence;
      }
    }
    from = to;
  }
  {
    const MutexLock lock(oldest_mutex_);
    journaling_from_ = 0;
  }
  for (const BatchPlan::Touched& set : plan.touched) {
    scheduler_->Wrote(set.set, set.writes, set.file_bytes, /*urgent=*/write_through_);
  }
}

std::vector<WriteResult> Cache::DirectBatch(std::vector<QueuedWrite>& batch,
                                            const std::vector<bool>& chosen,
                                            std::vector<WriteResult> results) noexcept {
  WaitForCheckpoints();
  // Each set's writes in their order, made as one batch of the record store.
  std::map<int, std::vector<std::size_t>> by_set;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (chosen[i]) by_set[setValue(batch[i].key.size())].push_back(i);
  }
  for (const auto& [set, indexes] : by_set) {
    std::vector<RecordWrite> writes;
    for (const std::size_t i : indexes) {
      writes.push_back({.kind = batch[i].kind, .key = batch[i].key, .value = batch[i].value});
    }
    std::vector<StoreResult> stored(writes.size(), StoreResult::kIoError);
    const MutexLock lock(kvc[set].setLock);
    // Writes still pending in the set would come after these: the set cannot take them now.
    if (kvc[set].pending.empty()) store_.ApplyBatch(writes, stored);
    for (std::size_t j = 0; j < indexes.size(); ++j) {
      const QueuedWrite& write = batch[indexes[j]];
      WriteResult& result = results[indexes[j]];
      result = stored[j] == StoreResult::kOk         ? WriteResult::kOk
               : stored[j] == StoreResult::kNotFound ? WriteResult::kNotFound
                                                     : WriteResult::kStorageError;
      if (result == WriteResult::kStorageError) continue;
      if (write.kind == RecordWrite::Kind::kPut) {
        CachePut(set, write.key, write.value);
      } else {
        CacheDelete(set, write.key);
      }
    }
  }
  return results;
}

Cache::CheckpointEnd Cache::EndCheckpoint(int set, bool made) noexcept {
  CheckpointEnd end;
  const std::size_t bytes_before = kvc[set].pending.Bytes();
  const std::size_t count_before = kvc[set].pending.count();
  end.oldest_before = kvc[set].pending.oldest_lsn().value_or(0);
  const std::uint64_t highest = kvc[set].taken_highest;
  end.changed = kvc[set].checkpoint_failed != !made;
  if (made) {
    end.spent = kvc[set].pending.CommitTaken();
    kvc[set].checkpoint_failed = false;
    end.done = highest;
  } else {
    kvc[set].pending.RestoreTaken();
    kvc[set].checkpoint_failed = true;
  }
  kvc[set].taken.clear();
  end.oldest_after = kvc[set].pending.oldest_lsn().value_or(0);
  const std::size_t freed = bytes_before - kvc[set].pending.Bytes();
  // Paired with the server's look at HeldBytes after it stops reading for the total: either
  // it sees what was freed, or the release report sees that it stopped.
  pending_bytes_.fetch_sub(freed);
  counters_.pending_writes.Add(static_cast<std::int64_t>(kvc[set].pending.count()) -
                               static_cast<std::int64_t>(count_before));
  freed_since_trim_.fetch_add(freed, std::memory_order_relaxed);
  // A failed checkpoint answers its waiting writes too: they are journaled, gets see them,
  // and the checkpoint is tried again until the record file takes them.
  std::vector<CacheSet::Awaiting>& awaiting = kvc[set].awaiting;
  const auto answered =
      std::partition(awaiting.begin(), awaiting.end(),
                     [highest](const CacheSet::Awaiting& a) { return a.sequence <= highest; });
  end.answers.assign(std::make_move_iterator(awaiting.begin()), std::make_move_iterator(answered));
  awaiting.erase(awaiting.begin(), answered);
  return end;
}

void Cache::SetReleaseReport(std::function<void()> report) {
  const MutexLock lock(release_report_mutex_);
  release_report_ = std::move(report);
}

// Reports, once the checkpoint's step has ended and everything it freed is freed, the store's
// copy of its lines included, that the cache may hold less (SetReleaseReport).
class Cache::ReleaseReported {
 public:
  explicit ReleaseReported(Cache& cache) : cache_(cache) {}
  ~ReleaseReported() {
    const MutexLock lock(cache_.release_report_mutex_);
    if (cache_.release_report_) cache_.release_report_();
  }
  ReleaseReported(const ReleaseReported&) = delete;
  ReleaseReported& operator=(const ReleaseReported&) = delete;

 private:
  Cache& cache_;
};

bool Cache::CheckpointSet(int set) noexcept {
  // The writes left pending after this checkpoint came after it took its own.
  std::int64_t taken_at_ns = NowNs();
  for (;;) {
    {
      const MutexLock lock(kvc[set].setLock);
      if (!kvc[set].pending.has_taken()) {
        if (!kvc[set].pending.has_newer()) return true;
        taken_at_ns = NowNs();
        kvc[set].taken = kvc[set].pending.Take(&kvc[set].taken_highest);
      }
    }
    const ReleaseReported reported(*this);
    // The journal holds on the disk every write the record file is about to: a power cut then
    // leaves the files no newer than the journal (see Journal::Flush).
    CheckpointPlan plan;
    CheckpointStep step = CheckpointStep::kFailed;
    if (journal_->Flush()) {
      const MutexLock lock(kvc[set].setLock);
      const std::optional<RecordWrite> first = kvc[set].pending.TakenFirst();
      step = store_.BeginCheckpoint(set, kvc[set].taken, plan, first ? &*first : nullptr);
      if (step == CheckpointStep::kWrite && plan.in_file()) kvc[set].pending.TakenInFile();
    }
    if (step == CheckpointStep::kWrite) step = store_.WriteCheckpoint(plan);
    // The file's new content and the release of the writes it took are one step under the
    // set's lock: a get between the two would answer a taken write over whatever another
    // program makes of the file once it has been renamed into place.
    CheckpointEnd end;
    int error = 0;
    if (step == CheckpointStep::kWrite) {
      const MutexLock lock(kvc[set].setLock);
      step = store_.FinishCheckpoint(plan);
      error = step == CheckpointStep::kDone ? 0 : errno;
      if (step != CheckpointStep::kRetry) end = EndCheckpoint(set, step == CheckpointStep::kDone);
    } else if (step != CheckpointStep::kRetry) {
      error = step == CheckpointStep::kDone ? 0 : errno;
      const MutexLock lock(kvc[set].setLock);
      end = EndCheckpoint(set, step == CheckpointStep::kDone);
    }
    if (step == CheckpointStep::kRetry) continue;
    if (end.oldest_before != end.oldest_after) {
      OldestChanged(end.oldest_before, end.oldest_after, taken_at_ns);
    }
    if (end.done != 0) {
      const MutexLock lock(oldest_mutex_);
      std::uint64_t& mark = marks_[set];
      mark = std::max(mark, end.done);
    }
    if (end.changed && checkpoint_report_) checkpoint_report_(set, error);
    for (CacheSet::Awaiting& answer : end.answers) answer.done(answer.result);
    if (step != CheckpointStep::kDone) {
      counters_.checkpoint_failures.Add();
      return false;
    }
    counters_.checkpoints.Add();
    RetireJournal(/*now=*/JournalCrowded());
    return true;
  }
}

void Cache::OldestChanged(std::uint64_t before, std::uint64_t after, std::int64_t since_ns) {
  const MutexLock lock(oldest_mutex_);
  if (before != 0) {
    const auto it = oldest_.find(before);
    if (it != oldest_.end() && --it->second.sets == 0) oldest_.erase(it);
  }
  if (after != 0) {
    Oldest& oldest = oldest_[after];
    if (oldest.sets++ == 0) oldest.since_ns = since_ns;
  }
  counters_.oldest_pending_since_ns.Set(oldest_.empty() ? 0 : oldest_.begin()->second.since_ns);
}

bool Cache::JournalCrowded() const { return journal_->segments() >= kHurryAfterSegments; }

void Cache::RetireJournal(bool now) {
  const std::int64_t at = NowNs();
  std::int64_t last = retired_at_ns_.load(std::memory_order_relaxed);
  if (!now && at - last < std::chrono::nanoseconds(kRetireEvery).count()) return;
  if (!retired_at_ns_.compare_exchange_strong(last, at, std::memory_order_relaxed) && !now) return;
  std::uint64_t needed = 0;
  std::vector<JournalMark> marks;
  {
    const MutexLock lock(oldest_mutex_);
    needed = oldest_.empty() ? journal_->next_sequence() : oldest_.begin()->first;
    if (journaling_from_ != 0) needed = std::min(needed, journaling_from_);
    for (const auto& [set, position] : marks_) marks.push_back({.set = set, .position = position});
    marks_.clear();
  }
  journal_->Retire(needed, marks);
}

void Cache::TrimIfDrained() noexcept {
  if (pending_bytes_.load(std::memory_order_relaxed) != 0) return;
  if (freed_since_trim_.load(std::memory_order_relaxed) < kTrimAfterFreed) return;
  if (freed_since_trim_.exchange(0, std::memory_order_relaxed) < kTrimAfterFreed) return;
  // The pending writes of a burst are freed by now, in the middle of the heap, where the
  // allocator keeps them unless asked.
  ReturnFreeHeap();
}

void Cache::WaitForCheckpoints() noexcept {
  // Until every set's writes are in their files, or every set still holding some has failed a
  // checkpoint once more (a full disk): no waiting for what cannot come.
  scheduler_->Drain();
  RetireJournal(/*now=*/true);
}

void Cache::WaitForRoom() noexcept {
  const auto room = [this] {
    return pending_bytes_.load(std::memory_order_relaxed) <= kPendingBytes && !JournalCrowded();
  };
  if (room()) return;
  // Until the checkpoints bring both under their bounds; if they all fail, the sets refuse
  // their writes themselves, so the batch goes on.
  scheduler_->WaitUntil(room);
}

}  // namespace kv
