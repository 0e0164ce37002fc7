// The gathering timer's thread: it sleeps until the earliest deadline and calls back.
#include "cache/gather_timer.h"

#include <system_error>
#include <utility>

namespace kv {

GatherTimer::GatherTimer(Expired expired) : expired_(std::move(expired)) {
  try {
    thread_ = std::thread(&GatherTimer::Run, this);
  } catch (const std::system_error&) {
    // Add refuses.
  }
}

GatherTimer::~GatherTimer() {
  {
    const MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.NotifyOne();
  // Once joined, Run can pop nothing more, so the loop below drains entries_ without the lock.
  if (thread_.joinable()) thread_.join();
  while (!entries_.empty()) {
    const auto [deadline, set, gathering] = entries_.top();
    entries_.pop();
    expired_(set, gathering);
  }
}

bool GatherTimer::Add(Clock::time_point deadline, int set, std::uint64_t gathering) {
  if (!thread_.joinable()) return false;
  bool earliest = false;
  {
    const MutexLock lock(mutex_);
    // Compared before the insertion, while the top is still the old one: with 50 on top, adding 30
    // must wake Run, adding 80 need not.
    earliest = entries_.empty() || deadline < std::get<0>(entries_.top());
    entries_.emplace(deadline, set, gathering);
  }
  if (earliest) changed_.NotifyOne();
  return true;
}

void GatherTimer::Run() {
  UniqueLock lock(mutex_);
  while (!stopping_) {
    if (entries_.empty()) {
      changed_.Wait(mutex_);
      continue;
    }
    const auto [deadline, set, gathering] = entries_.top();
    if (Clock::now() < deadline) {
      // An earlier entry or the destructor can end this wait early, so the loop checks stopping_
      // and the top afresh.
      changed_.WaitUntil(mutex_, deadline);
      continue;
    }
    entries_.pop();
    // Released so that the callback can call Add, which locks mutex_; the entry is already copied
    // and popped.
    lock.unlock();
    expired_(set, gathering);
    lock.lock();
  }
}

}  // namespace kv
