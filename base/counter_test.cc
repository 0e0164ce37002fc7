// Tests of the counters: no increment is lost when many threads count at once, and each
// duration lands in the bucket whose bounds hold it.
#include "base/counter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace kv {
namespace {

using std::chrono::nanoseconds;

// More threads than shards, so that some share one.
constexpr int kThreads = 2 * static_cast<int>(kCounterShards) + 3;
constexpr int kAddsPerThread = 20000;

// Runs `body(thread_number)` on kThreads threads at once and waits for them.
template <typename Body>
void OnManyThreads(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&body, t] { body(t); });
  for (std::thread& thread : threads) thread.join();
}

TEST(CounterTest, ConcurrentAddsAreAllCounted) {
  Counter single;
  ShardedCounter sharded;
  CounterArray<3> array;
  LatencyHistogram histogram;
  OnManyThreads([&](int t) {
    for (int i = 0; i < kAddsPerThread; ++i) {
      single.Add();
      sharded.Add(2);
      array.Add(static_cast<std::size_t>(t % 3));
      histogram.Observe(nanoseconds(1000 * (t + 1)));
    }
  });
  constexpr std::uint64_t kAdds = std::uint64_t{kThreads} * kAddsPerThread;
  EXPECT_EQ(single.value(), kAdds);
  EXPECT_EQ(sharded.value(), 2 * kAdds);
  EXPECT_EQ(array.value(0) + array.value(1) + array.value(2), kAdds);
  // Threads 0, 3, 6, ... counted index 0.
  EXPECT_EQ(array.value(0), std::uint64_t{(kThreads + 2) / 3} * kAddsPerThread);
  const LatencyHistogram::Reading reading = histogram.Read();
  EXPECT_EQ(reading.count(), kAdds);
  std::uint64_t sum_ns = 0;
  for (int t = 0; t < kThreads; ++t) sum_ns += std::uint64_t{1000} * (t + 1) * kAddsPerThread;
  EXPECT_EQ(reading.sum_ns, sum_ns);
}

TEST(GaugeTest, GoesUpAndDownAndIsSet) {
  Gauge gauge;
  OnManyThreads([&](int) {
    for (int i = 0; i < kAddsPerThread; ++i) {
      gauge.Add(3);
      gauge.Add(-2);
    }
  });
  EXPECT_EQ(gauge.value(), std::int64_t{kThreads} * kAddsPerThread);
  gauge.Set(-5);
  EXPECT_EQ(gauge.value(), -5);
}

TEST(LatencyHistogramTest, EachDurationLandsInTheBucketOfItsBounds) {
  struct Case {
    nanoseconds duration;
    std::size_t bucket;
  };
  const Case cases[] = {
      {nanoseconds(-5), 0},
      {nanoseconds(0), 0},
      {nanoseconds(8000), 0},                          // on the first bound
      {nanoseconds(8001), 1},                          // just past it
      {nanoseconds(16000), 1},
      {nanoseconds(16001), 2},
      {nanoseconds(32000), 2},
      {nanoseconds(100'000), 4},                       // (64 us, 128 us]
      {LatencyHistogram::UpperBound(17), 17},          // the last bound, about 1.05 s
      {LatencyHistogram::UpperBound(17) + nanoseconds(1), LatencyHistogram::kBounds},
      {std::chrono::hours(24 * 365), LatencyHistogram::kBounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration.count());
    EXPECT_EQ(LatencyHistogram::BucketOf(c.duration), c.bucket);
    LatencyHistogram histogram;
    histogram.Observe(c.duration);
    const LatencyHistogram::Reading reading = histogram.Read();
    EXPECT_EQ(reading.buckets[c.bucket], 1u);
    EXPECT_EQ(reading.count(), 1u);
  }
  EXPECT_EQ(LatencyHistogram::UpperBound(LatencyHistogram::kBounds - 1),
            std::chrono::microseconds(1 << 20));
}

}  // namespace
}  // namespace kv
