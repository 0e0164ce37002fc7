// When each set's record file catches up with its journaled writes: the policy of the
// checkpoints, and the threads that make them.
//
// A set with writes not yet taken by a checkpoint is due
//   - at once, when its writes are urgent (an answer waits for the file: --write-through, the
//     bound on pending memory, a stop);
//   - once the server is quiet: no batch of writes is being journaled and none has been for
//     kQuiet. An idle server's files follow its answers within milliseconds. (Judged per set, a
//     busy server's small sets would go quiet between their writes and each take a checkpoint
//     of a few writes, whose flushes hold up the journal's under --sync always. A batch whose
//     journal flush is slow is no quiet either: the checkpoints it would let in slow the next
//     flushes, which let in more. While one is, the threads look again every kQuietLook.)
//   - once its lag has passed since its oldest write not yet taken: kLag, or for a file of
//     more than kRewritePace * kLag bytes, the time the disk takes to write it at kRewritePace,
//     up to kLongestLag. Under a steady load the files stay within about that lag plus one
//     checkpoint of the answers, and a set's rewrites take at most about kRewritePace of the
//     disk, which the journal's flushes share;
//   - once its waiting writes number at least its file's bytes / kBytesPerWrite and at least
//     kWritesShared, so that a checkpoint's rewrite and its fixed costs (a rename, the flushes)
//     are shared by enough writes: the disk takes about kBytesPerWrite per write of rewritten
//     bytes at most, beyond the lines themselves.
// A checkpoint that failed is tried again after kRetryAfter, quiet or not. At most one
// checkpoint of a set runs at a time; different sets' run on up to `threads` threads at once,
// the earliest due first.
//
// Thread-safe. The callback runs on the scheduler's threads with no lock of it held.
#ifndef KV_CACHE_CHECKPOINT_SCHEDULER_H_
#define KV_CACHE_CHECKPOINT_SCHEDULER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kv {

class CheckpointScheduler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{2};
  static constexpr std::chrono::milliseconds kQuietLook{10};
  static constexpr std::chrono::milliseconds kLag{200};
  static constexpr std::chrono::milliseconds kLongestLag{800};
  static constexpr std::uint64_t kRewritePace = std::uint64_t{16} << 20;  // bytes per second
  static constexpr std::uint64_t kBytesPerWrite = 128;
  static constexpr std::uint64_t kWritesShared = 256;
  static constexpr std::chrono::milliseconds kRetryAfter{100};

  // Makes one checkpoint of `set` (all its writes not yet in the file); false if it failed.
  using Checkpoint = std::function<bool(int set)>;

  // Called when the last running checkpoint has ended and none is due.
  using Idle = std::function<void()>;

  // Starts `threads` threads (at least one).
  CheckpointScheduler(std::size_t threads, Checkpoint checkpoint, Idle idle = nullptr);
  // Stops the threads; a checkpoint that runs is finished first, due ones are not made.
  ~CheckpointScheduler();
  CheckpointScheduler(const CheckpointScheduler&) = delete;
  CheckpointScheduler& operator=(const CheckpointScheduler&) = delete;

  // `set` has `writes` more journaled writes waiting; its record file has `file_bytes`.
  void Wrote(int set, std::size_t writes, std::uint64_t file_bytes, bool urgent) EXCLUDES(mutex_);

  // A batch of writes is being journaled from BatchBegan until its BatchEnded: the server is
  // not quiet meanwhile. Every BatchBegan is followed by one BatchEnded.
  void BatchBegan() EXCLUDES(mutex_);
  void BatchEnded() EXCLUDES(mutex_);

  // The lag of a set whose record file has `file_bytes`.
  static Clock::duration LagOf(std::uint64_t file_bytes);

  // Makes every set with waiting writes due now.
  void Hurry() EXCLUDES(mutex_);

  // Hurries, then waits until no set has writes waiting and no checkpoint runs, or until every
  // set still waiting has failed a checkpoint begun after this call. True if none is waiting.
  bool Drain() EXCLUDES(mutex_);

  // Hurries, then waits until `enough` is true (asked under the scheduler's mutex after each
  // checkpoint ends, so it must take no lock), or until no checkpoint runs and every set still
  // waiting has failed its last one.
  void WaitUntil(const std::function<bool()>& enough) EXCLUDES(mutex_);

 private:
  struct SetState {
    Clock::time_point first_write;  // of the writes not yet taken
    std::size_t writes = 0;
    std::uint64_t file_bytes = 0;
    bool urgent = false;
    bool running = false;
    bool failed = false;  // its last checkpoint failed; tried again after kRetryAfter
    Clock::time_point retry_at;
    Clock::time_point due;  // while queued
    bool queued = false;
  };

  // Its own due time, leaving quiet aside (DueAt weighs that).
  Clock::time_point DueOf(const SetState& state) const;
  // The queued set whose checkpoint is due at `now`, if any; else none, and `*next` is when
  // the next one will be (max if none is queued).
  std::optional<int> DueAt(Clock::time_point now, Clock::time_point* next) const
      REQUIRES(mutex_);
  void Queue(int set, SetState& state) REQUIRES(mutex_);
  void Unqueue(int set, SetState& state) REQUIRES(mutex_);
  void Run() EXCLUDES(mutex_);

  const Checkpoint checkpoint_;
  const Idle idle_;
  Mutex mutex_;
  CondVar changed_;
  std::unordered_map<int, SetState> sets_ GUARDED_BY(mutex_);  // sets with writes or running
  std::set<std::pair<Clock::time_point, int>> queue_ GUARDED_BY(mutex_);  // by due time
  Clock::time_point last_write_ GUARDED_BY(mutex_);  // to any set, or the end of a batch
  std::size_t batches_ GUARDED_BY(mutex_) = 0;       // being journaled
  std::size_t running_ GUARDED_BY(mutex_) = 0;
  bool hurry_ GUARDED_BY(mutex_) = false;  // every set is due at once (a drain)
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace kv

#endif  // KV_CACHE_CHECKPOINT_SCHEDULER_H_
