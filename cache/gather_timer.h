// The cache's timer of gathering batches: a thread of its own that calls back once each
// deadline given to it has passed.
#ifndef KV_CACHE_GATHER_TIMER_H_
#define KV_CACHE_GATHER_TIMER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <thread>
#include <tuple>
#include <vector>

#include "base/mutex.h"

namespace kv {

// Thread-safe. `expired(set, gathering)` is called on the timer's thread, with no lock of the
// timer held, once for every entry added, in the order of their deadlines.
class GatherTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using Expired = std::function<void(int set, std::uint64_t gathering)>;

  // Starts the thread; without one (it could not be started), Add refuses every entry.
  explicit GatherTimer(Expired expired);
  // Stops the thread, then calls `expired` at once, on the calling thread, for the entries that
  // were not yet due: nothing added is dropped.
  ~GatherTimer();
  GatherTimer(const GatherTimer&) = delete;
  GatherTimer& operator=(const GatherTimer&) = delete;

  // Calls expired(set, gathering) once `deadline` has passed. False, and no call, if the timer
  // has no thread.
  bool Add(Clock::time_point deadline, int set, std::uint64_t gathering) EXCLUDES(mutex_);

 private:
  using Entry = std::tuple<Clock::time_point, int, std::uint64_t>;

  void Run() EXCLUDES(mutex_);

  const Expired expired_;
  Mutex mutex_;
  CondVar changed_;
  // The earliest deadline on top.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace kv

#endif  // KV_CACHE_GATHER_TIMER_H_
