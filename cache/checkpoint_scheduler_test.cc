// Tests of the checkpoint policy's timing where a fault would show: a set whose checkpoints
// keep failing, on a server that has gone quiet.
#include "cache/checkpoint_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Quiet makes sets due at once, but a set whose checkpoint failed waits kRetryAfter all the
// same: tried at once again and again, it would keep a thread busy on a full disk and keep
// a drain from ever seeing that nothing more can be done.
TEST(CheckpointSchedulerTest, AFailedSetIsTriedAgainOnlyAfterTheRetryTimeWhenQuiet) {
  std::atomic<int> attempts{0};
  CheckpointScheduler scheduler(2, [&attempts](int) {
    ++attempts;
    return false;
  });
  const Clock::time_point begin = Clock::now();
  scheduler.Wrote(0, 1, 100, /*urgent=*/false);
  std::this_thread::sleep_for(milliseconds(450));
  const auto elapsed = Clock::now() - begin;
  // The first try comes once quiet, then one per kRetryAfter at most.
  const int most = 2 + static_cast<int>(elapsed / CheckpointScheduler::kRetryAfter);
  EXPECT_GE(attempts.load(), 1);
  EXPECT_LE(attempts.load(), most);
}

TEST(CheckpointSchedulerTest, ADrainEndsWhenEverySetKeepsFailing) {
  // Each failure takes a while, as one on a full disk does.
  CheckpointScheduler scheduler(2, [](int) {
    std::this_thread::sleep_for(milliseconds(2));
    return false;
  });
  for (int set = 0; set < 8; ++set) scheduler.Wrote(set, 1, 100, /*urgent=*/false);
  std::future<bool> drained = std::async(std::launch::async, [&scheduler] {
    return scheduler.Drain();
  });
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the drain waits for checkpoints that cannot succeed";
  EXPECT_FALSE(drained.get());
}

}  // namespace
}  // namespace kv
