// Tests of the set lock: mutual exclusion between many threads, both while holders are quick
// (waiters spin) and while they hold it longer than the spin (waiters sleep and are woken).
#include "store/set_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace kv {
namespace {

struct HoldCase {
  const char* name;
  std::chrono::microseconds hold;  // how long each holder keeps the lock
  int rounds;                      // per thread
};

class SetLockTest : public testing::TestWithParam<HoldCase> {};

TEST_P(SetLockTest, OneHolderAtATime) {
  constexpr int kThreads = 8;
  SetLock lock;
  long long counter = 0;  // guarded by lock
  int holders = 0;        // guarded by lock
  int overlaps = 0;       // guarded by lock
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < GetParam().rounds; ++i) {
          const std::lock_guard guard(lock);
          if (++holders != 1) ++overlaps;
          ++counter;
          if (GetParam().hold.count() > 0) std::this_thread::sleep_for(GetParam().hold);
          --holders;
        }
      });
    }
  }
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counter, static_cast<long long>(kThreads) * GetParam().rounds);
}

INSTANTIATE_TEST_SUITE_P(Holds, SetLockTest,
                         testing::Values(HoldCase{"Quick", std::chrono::microseconds(0), 20000},
                                         HoldCase{"LongerThanTheSpin", SetLock::kSpin * 5, 50}),
                         [](const testing::TestParamInfo<HoldCase>& info) {
                           return info.param.name;
                         });

// try_lock and unlock without the lock analysis, which cannot follow a lock taken inside an
// assertion.
bool TryLock(SetLock& lock) NO_THREAD_SAFETY_ANALYSIS { return lock.try_lock(); }
void Unlock(SetLock& lock) NO_THREAD_SAFETY_ANALYSIS { lock.unlock(); }

TEST(SetLockTest, TryLockFailsWhileHeld) {
  SetLock lock;
  ASSERT_TRUE(TryLock(lock));
  std::thread other([&] { EXPECT_FALSE(TryLock(lock)); });
  other.join();
  Unlock(lock);
  EXPECT_TRUE(TryLock(lock));
  Unlock(lock);
}

}  // namespace
}  // namespace kv
