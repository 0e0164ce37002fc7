// The closing thread of BackgroundCloser.
#include "store/background_closer.h"

#include <system_error>
#include <utility>

namespace kv {

BackgroundCloser::BackgroundCloser() {
  try {
    thread_ = std::thread(&BackgroundCloser::Run, this);
  } catch (const std::system_error&) {
    // Close closes on the caller's thread.
  }
}

BackgroundCloser::~BackgroundCloser() {
  {
    const MutexLock lock(mutex_);
    stopping_ = true;
  }
  queued_.NotifyOne();
  if (thread_.joinable()) thread_.join();
}

void BackgroundCloser::Close(UniqueFd fd) {
  if (!thread_.joinable()) return;  // `fd` closes on return
  {
    const MutexLock lock(mutex_);
    if (pending_.size() >= kMaxPending) return;  // likewise, after the lock is released
    pending_.push_back(std::move(fd));
    ++queued_count_;
  }
  queued_.NotifyOne();
}

void BackgroundCloser::WaitUntilClosed() {
  const MutexLock lock(mutex_);
  const std::uint64_t queued = queued_count_;
  while (closed_count_ < queued) closed_.Wait(mutex_);
}

void BackgroundCloser::Run() {
  UniqueLock lock(mutex_);
  for (;;) {
    while (!stopping_ && pending_.empty()) queued_.Wait(mutex_);
    if (pending_.empty()) return;  // stopping, and everything is closed
    // One at a time, so that what waits stays counted in pending_.
    UniqueFd closing = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    closing.reset();
    lock.lock();
    ++closed_count_;
    closed_.NotifyAll();
  }
}

}  // namespace kv
