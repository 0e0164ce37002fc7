// Tests of the annotated lock types: a condition wait lets the mutex go while it waits and
// holds it again when it returns, and the scoped locks give back exactly what they hold.
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kv {
namespace {

using std::chrono::milliseconds;

// Whether another thread finds `lock` taken; it gives the lock straight back if it could take
// it.
template <typename Lock>
bool HeldElsewhere(Lock& lock) {
  bool free = false;
  std::thread other([&] {
    if (lock.try_lock()) {
      lock.unlock();
      free = true;
    }
  });
  other.join();
  return !free;
}

TEST(CondVarTest, WaitLetsTheMutexGoAndHoldsItOnReturn) {
  Mutex mutex;
  CondVar changed;
  bool ready = false;  // under mutex
  std::atomic<bool> waiting = false;
  std::atomic<bool> held_after_wait = false;
  std::thread waiter([&] {
    const MutexLock lock(mutex);
    waiting = true;
    while (!ready) changed.Wait(mutex);
    held_after_wait = HeldElsewhere(mutex);
  });
  while (!waiting) std::this_thread::yield();
  {
    // Taken while the waiter waits: the wait has let it go.
    const MutexLock lock(mutex);
    ready = true;
  }
  changed.NotifyAll();
  waiter.join();
  EXPECT_TRUE(held_after_wait);
  EXPECT_FALSE(HeldElsewhere(mutex));
}

TEST(CondVarTest, WaitUntilReturnsByTheDeadlineHoldingTheMutex) {
  Mutex mutex;
  CondVar never;
  const MutexLock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(5);
  while (never.WaitUntil(mutex, deadline) == std::cv_status::no_timeout) {
  }
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_TRUE(HeldElsewhere(mutex));
}

TEST(UniqueLockTest, UnlockLetsGoLockTakesAgainDestructorReleasesOnlyWhatItHolds) {
  Mutex mutex;
  {
    UniqueLock lock(mutex);
    EXPECT_TRUE(HeldElsewhere(mutex));
    lock.unlock();
    EXPECT_FALSE(HeldElsewhere(mutex));
    lock.lock();
    EXPECT_TRUE(HeldElsewhere(mutex));
  }
  EXPECT_FALSE(HeldElsewhere(mutex));

  // Destroyed while let go, it must not release the mutex that another holder has taken since.
  std::atomic<bool> taken = false;
  std::atomic<bool> release = false;
  std::thread holder;
  {
    UniqueLock lock(mutex);
    lock.unlock();
    holder = std::thread([&] {
      const MutexLock held(mutex);
      taken = true;
      while (!release) std::this_thread::yield();
    });
    while (!taken) std::this_thread::yield();
  }
  EXPECT_TRUE(HeldElsewhere(mutex));
  release = true;
  holder.join();
}

TEST(MutexLockTest, HoldsForItsScope) {
  Mutex mutex;
  {
    const MutexLock lock(mutex);
    EXPECT_TRUE(HeldElsewhere(mutex));
  }
  EXPECT_FALSE(HeldElsewhere(mutex));
}

}  // namespace
}  // namespace kv
