// The lock of one set: a mutex that spins for a few microseconds before it sleeps. The record
// store owns one per set (RecordStore::LockOf), which guards the set's record file; the cache
// borrows it to guard the set's entries with the same lock.
//
// A set is held for one operation, a few microseconds (a lookup's positioned read, an
// append), and with few sets the workers often meet on one. Sleeping on a plain mutex then
// costs a wake-up, which takes longer than the wait itself; spinning a little first lets the
// waiter take the set as soon as it is free. A holder that takes longer (a rewrite of a large
// record file) sends waiters to sleep after kSpin, as a plain mutex would.
//
// Meets the standard Lockable requirements (lock_guard, unique_lock, and MutexLock of
// base/mutex.h, which lets the thread-safety analysis check what a set's lock guards). Not
// fair: a thread that comes as the set is freed may take it before one that was spinning.
#ifndef KV_STORE_SET_LOCK_H_
#define KV_STORE_SET_LOCK_H_

#include <atomic>
#include <chrono>

#include "base/cpu.h"
#include "base/thread_annotations.h"

namespace kv {

class CAPABILITY("mutex") SetLock {
 public:
  static constexpr std::chrono::microseconds kSpin{20};

  void lock() ACQUIRE() {
    if (try_lock()) return;
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int round = 1;; ++round) {
      if (!locked_.load(std::memory_order_relaxed) && try_lock()) return;
      CpuRelax();
      // The clock is read now and then only: it costs more than a pause.
      if (round % 32 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    while (locked_.exchange(true, std::memory_order_acquire)) {
      locked_.wait(true, std::memory_order_relaxed);
    }
  }

  bool try_lock() TRY_ACQUIRE(true) { return !locked_.exchange(true, std::memory_order_acquire); }

  void unlock() RELEASE() {
    locked_.store(false, std::memory_order_release);
    locked_.notify_one();
  }

 private:
  std::atomic<bool> locked_ = false;
};

}  // namespace kv

#endif  // KV_STORE_SET_LOCK_H_
