// Tests of the checkpoint policy's timing where a fault would show: a set whose checkpoints
// keep failing, on a server that has gone quiet; a batch whose journal flush is slow; the lag
// of a large file.
#include "cache/checkpoint_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

// While a batch is being journaled the server is not quiet, however long its flush takes: the
// checkpoints let in then would slow the next flushes, and those let in more.
TEST(CheckpointSchedulerTest, NoQuietWhileABatchIsBeingJournaled) {
  std::atomic<int> made{0};
  CheckpointScheduler scheduler(1, [&made](int) {
    ++made;
    return true;
  });
  // A file large enough for the longest lag, so that a checkpoint made before it is quiet's.
  const std::uint64_t large = CheckpointScheduler::kRewritePace * 10;
  ASSERT_EQ(CheckpointScheduler::LagOf(large), CheckpointScheduler::kLongestLag);
  const Clock::time_point begin = Clock::now();
  scheduler.Wrote(0, 1, large, /*urgent=*/false);
  scheduler.BatchBegan();
  std::this_thread::sleep_for(20 * CheckpointScheduler::kQuiet);
  EXPECT_EQ(made.load(), 0) << "a checkpoint was made while a batch was being journaled";
  scheduler.BatchEnded();
  const Clock::time_point before_lag = begin + CheckpointScheduler::kLongestLag * 3 / 4;
  while (made.load() == 0 && Clock::now() < before_lag) {
    std::this_thread::sleep_for(CheckpointScheduler::kQuiet);
  }
  EXPECT_EQ(made.load(), 1) << "no checkpoint once the batch ended and the server went quiet";
}

TEST(CheckpointSchedulerTest, TheLagGrowsWithTheFileBetweenItsBounds) {
  using std::chrono::duration_cast;
  const struct {
    std::uint64_t file_bytes;
    milliseconds lag;
  } cases[] = {
      {0, CheckpointScheduler::kLag},
      {CheckpointScheduler::kRewritePace / 10, CheckpointScheduler::kLag},
      {CheckpointScheduler::kRewritePace / 2, milliseconds(500)},
      {CheckpointScheduler::kRewritePace * 10, CheckpointScheduler::kLongestLag},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration_cast<milliseconds>(CheckpointScheduler::LagOf(c.file_bytes)), c.lag)
        << c.file_bytes << " bytes";
  }
}

}  // namespace
}  // namespace kv
