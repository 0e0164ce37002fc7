// Counters: the threads' shards and the histogram's buckets.
#include "base/counter.h"

#include <bit>

namespace kv {

std::size_t NextCounterShard() noexcept {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kCounterShards;
}

std::size_t LatencyHistogram::BucketOf(std::chrono::nanoseconds duration) noexcept {
  const std::int64_t first = UpperBound(0).count();
  const std::int64_t ns = duration.count();
  if (ns <= first) return 0;
  // In units of the first bound, rounded up: bucket i holds (2^(i-1), 2^i] units.
  const auto units = static_cast<std::uint64_t>((ns + first - 1) / first);
  const auto bucket = static_cast<std::size_t>(std::bit_width(units - 1));
  return bucket < kBounds ? bucket : kBounds;
}

std::uint64_t LatencyHistogram::Reading::count() const {
  std::uint64_t total = 0;
  for (const std::uint64_t n : buckets) total += n;
  return total;
}

LatencyHistogram::Reading LatencyHistogram::Read() const noexcept {
  Reading reading;
  for (const Shard& shard : shards_) {
    for (std::size_t i = 0; i <= kBounds; ++i) {
      reading.buckets[i] += shard.buckets[i].load(std::memory_order_relaxed);
    }
    reading.sum_ns += shard.sum_ns.load(std::memory_order_relaxed);
  }
  return reading;
}

}  // namespace kv
