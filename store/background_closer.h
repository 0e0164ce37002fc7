// The record store's closer: the last close of a replaced record file, off the committing
// thread.
#ifndef KV_STORE_BACKGROUND_CLOSER_H_
#define KV_STORE_BACKGROUND_CLOSER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <thread>

#include "base/file.h"
#include "base/mutex.h"

namespace kv {

// Closes descriptors on a thread of its own. Closing the last descriptor of a file that has
// been renamed over frees its blocks and pages, which takes longer than the rest of a rewrite;
// handed here, it costs the caller nothing. At most kMaxPending descriptors wait besides the
// one being closed: while the thread is that far behind, Close closes on the caller's thread,
// so rewrites that come faster than the frees never pile up descriptors or the space of
// replaced files. Thread-safe. The destructor closes whatever is still queued before it returns.
class BackgroundCloser {
 public:
  static constexpr std::size_t kMaxPending = 16;

  BackgroundCloser();
  ~BackgroundCloser();
  BackgroundCloser(const BackgroundCloser&) = delete;
  BackgroundCloser& operator=(const BackgroundCloser&) = delete;

  // Closes `fd` soon; at once, on this thread, if the closing thread could not be started or
  // kMaxPending descriptors are waiting.
  void Close(UniqueFd fd) EXCLUDES(mutex_);

  // Returns once every descriptor that Close had queued before this call is closed (and so
  // the space of the files that only they still held is free). Descriptors queued meanwhile
  // are not waited for, so the wait is bounded by kMaxPending + 1 closes.
  void WaitUntilClosed() EXCLUDES(mutex_);

 private:
  void Run() EXCLUDES(mutex_);

  Mutex mutex_;
  CondVar queued_;
  CondVar closed_;
  std::deque<UniqueFd> pending_ GUARDED_BY(mutex_);    // the one being closed is not in it
  std::uint64_t queued_count_ GUARDED_BY(mutex_) = 0;  // descriptors ever queued
  std::uint64_t closed_count_ GUARDED_BY(mutex_) = 0;  // of those, the ones closed
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace kv

#endif  // KV_STORE_BACKGROUND_CLOSER_H_
