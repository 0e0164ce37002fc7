// The checkpoint policy and its threads.
#include "cache/checkpoint_scheduler.h"

#include <algorithm>

namespace kv {

// Threads are started only after both callbacks are in place, since Run uses them from its first
// round.
CheckpointScheduler::CheckpointScheduler(std::size_t threads, Checkpoint checkpoint, Idle idle)
    : checkpoint_(std::move(checkpoint)), idle_(std::move(idle)) {
  // A count of 0 still gives one thread; with none, nothing would be checkpointed and Drain would
  // wait forever on a set with writes.
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    threads_.emplace_back([this] { Run(); });
  }
}

// Writes still waiting are not checkpointed here, because Run tests stopping_ before it looks at
// the queue. Call Drain first to have them made. A checkpoint already under way finishes before
// the join returns.
CheckpointScheduler::~CheckpointScheduler() {
  {
    const MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.NotifyAll();
  for (std::thread& thread : threads_) thread.join();
}

CheckpointScheduler::Clock::time_point CheckpointScheduler::DueOf(const SetState& state) const {
  // Tested before urgency, so that neither Hurry nor more writes bring a failed set forward of its
  // retry time.
  if (state.failed) return state.retry_at;
  if (state.urgent) return Clock::time_point::min();
  // The larger the file, the more writes must share one rewrite before it is due at once.
  if (std::max<std::uint64_t>(state.file_bytes / kBytesPerWrite, kWritesShared) <= state.writes) {
    return Clock::time_point::min();
  }
  return state.first_write + LagOf(state.file_bytes);
}

CheckpointScheduler::Clock::duration CheckpointScheduler::LagOf(std::uint64_t file_bytes) {
  const auto paced = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(file_bytes) / kRewritePace));
  return std::clamp<Clock::duration>(paced, kLag, kLongestLag);
}

// Returns the set to checkpoint now, or nothing, and then `next` is when to look again. `next`
// means nothing when a set is returned.
std::optional<int> CheckpointScheduler::DueAt(Clock::time_point now,
                                             Clock::time_point* next) const {
  *next = Clock::time_point::max();
  if (queue_.empty()) return std::nullopt;
  const auto& [due, head] = *queue_.begin();
  if (due <= now) return head;
  *next = due;
  // Quiet makes due every set but those waiting to try a failed checkpoint again.
  std::optional<int> fresh;
  for (const auto& [queued_due, set] : queue_) {
    if (!sets_.at(set).failed) {
      fresh = set;
      break;
    }
  }
  if (!fresh) return std::nullopt;
  if (batches_ > 0) {
    // The batch's end wakes no thread (batches come by the thousand per second): they look.
    *next = std::min(due, now + kQuietLook);
    return std::nullopt;
  }
  const Clock::time_point quiet = last_write_ + kQuiet;
  if (quiet <= now) return fresh;
  *next = std::min(due, quiet);
  return std::nullopt;
}

// Puts the set at its current due time; call it after each change to its state.
void CheckpointScheduler::Queue(int set, SetState& state) {
  // The threads sleep until the first due time at most: only an earlier one wakes one of
  // them (a set whose checkpoint moves later, as each write of a busy set moves it, wakes
  // none).
  const Clock::time_point first_due = queue_.empty() ? Clock::time_point::max()
                                                     : queue_.begin()->first;
  // Must come before `due` changes, since the old value is part of the key that Unqueue erases.
  Unqueue(set, state);
  // A running set stays off the queue, so two threads never checkpoint the same set; Run queues it
  // again afterwards.
  if (state.running || state.writes == 0) return;
  state.due = hurry_ && !state.failed ? Clock::time_point::min() : DueOf(state);
  state.queued = true;
  queue_.emplace(state.due, set);
  if (state.due < first_due) changed_.NotifyOne();
}

void CheckpointScheduler::Unqueue(int set, SetState& state) {
  if (!state.queued) return;
  queue_.erase({state.due, set});
  state.queued = false;
}

void CheckpointScheduler::Wrote(int set, std::size_t writes, std::uint64_t file_bytes,
                                bool urgent) {
  const Clock::time_point now = Clock::now();
  const MutexLock lock(mutex_);
  SetState& state = sets_[set];
  // The lag counts from the first waiting write, so a steady stream of writes cannot put the
  // checkpoint off.
  if (state.writes == 0) state.first_write = now;
  last_write_ = now;
  state.writes += writes;
  state.file_bytes = file_bytes;
  state.urgent = state.urgent || urgent;
  Queue(set, state);
}

void CheckpointScheduler::BatchBegan() {
  const MutexLock lock(mutex_);
  ++batches_;
}

void CheckpointScheduler::BatchEnded() {
  const Clock::time_point now = Clock::now();
  const MutexLock lock(mutex_);
  --batches_;
  last_write_ = now;
}

void CheckpointScheduler::Hurry() {
  const MutexLock lock(mutex_);
  for (auto& [set, state] : sets_) {
    if (state.writes == 0) continue;
    state.urgent = true;
    Queue(set, state);
  }
}

// Returns true if no writes are left waiting, false if some set failed again. While hurry_ is set,
// writes that arrive during the drain are due at once too.
bool CheckpointScheduler::Drain() {
  const MutexLock lock(mutex_);
  hurry_ = true;
  for (auto& [set, state] : sets_) {
    // A set that failed before the drain is tried once more now.
    state.failed = false;
    Queue(set, state);
  }
  changed_.NotifyAll();
  for (;;) {
    const bool busy =
        running_ > 0 || std::any_of(sets_.begin(), sets_.end(), [](const auto& entry) {
          return entry.second.writes > 0 && !entry.second.failed;
        });
    if (!busy) break;
    changed_.Wait(mutex_);
  }
  hurry_ = false;
  return std::none_of(sets_.begin(), sets_.end(),
                      [](const auto& entry) { return entry.second.writes > 0; });
}

// `enough` is called with mutex_ held, and again after each wake. The wait also ends, with
// `enough` still false, once nothing runs and each set with writes has failed.
void CheckpointScheduler::WaitUntil(const std::function<bool()>& enough) {
  Hurry();
  const MutexLock lock(mutex_);
  for (;;) {
    if (enough()) return;
    const bool hopeless =
        running_ == 0 && std::all_of(sets_.begin(), sets_.end(), [](const auto& entry) {
          return entry.second.writes == 0 || entry.second.failed;
        });
    if (hopeless) return;
    changed_.Wait(mutex_);
  }
}

void CheckpointScheduler::Run() {
  UniqueLock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (queue_.empty()) {
      changed_.Wait(mutex_);
      continue;
    }
    Clock::time_point next;
    const std::optional<int> due = DueAt(Clock::now(), &next);
    if (!due) {
      changed_.WaitUntil(mutex_, next);
      continue;
    }
    const int set = *due;
    SetState& state = sets_[set];
    Unqueue(set, state);
    state.running = true;
    // Zeroed before the checkpoint, so writes arriving during it are counted apart: of 5 writes
    // taken and 2 more meanwhile, 2 remain and the set is queued again.
    state.writes = 0;
    state.urgent = false;
    ++running_;
    // The next one may be due as well: another thread takes it.
    if (!queue_.empty()) changed_.NotifyOne();

    lock.unlock();
    const bool made = checkpoint_(set);
    lock.lock();

    SetState& after = sets_[set];
    after.running = false;
    --running_;
    if (!made) {
      // Its writes are still waiting, with those that came meanwhile.
      after.failed = true;
      after.retry_at = Clock::now() + kRetryAfter;
      // At least 1, or a failed set without new writes would be erased below and its retry lost.
      after.writes = std::max<std::size_t>(after.writes, 1);
    } else {
      after.failed = false;
    }
    if (after.writes == 0) {
      sets_.erase(set);
    } else {
      Queue(set, after);
    }
    changed_.NotifyAll();
    Clock::time_point unused;
    // Idle means nothing running and nothing due now; sets may still be queued for later.
    const bool idle = running_ == 0 && !DueAt(Clock::now(), &unused);
    if (idle && idle_) {
      lock.unlock();
      idle_();
      lock.lock();
    }
  }
}

}  // namespace kv
