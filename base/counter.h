// Counters that the request path bumps without a lock, and that an observer on another thread
// reads at any time: what the metrics endpoint shows.
//
//   Counter          one relaxed atomic: for counts that one thread makes (the connection
//                    loop's), or that come seldom (a connection closing, a checkpoint).
//   Gauge            a relaxed atomic level that goes up and down, or is set.
//   CounterArray<N>  N counters sharded by thread: each thread adds to a shard of its own, on
//                    cache lines of its own, so that the workers counting the same thing do
//                    not pass a cache line between them; a read sums the shards.
//   LatencyHistogram the same sharding over fixed buckets of durations: powers of 2 from
//                    8 us to 2^20 us (about 1.05 s), and one beyond.
//
// Every operation is wait-free and thread-safe. A read taken while others add sees each
// shard's count as of some moment of the read: counts only ever grow, so two reads are
// ordered, but counters read one after another are not one snapshot.
#ifndef KV_BASE_COUNTER_H_
#define KV_BASE_COUNTER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kv {

// Shards of a CounterArray or LatencyHistogram. Threads past the 16th share shards with
// earlier ones, which costs them speed, never counts.
inline constexpr std::size_t kCounterShards = 16;

// The shard of a new thread: the threads take the shards in turn. Thread-safe.
std::size_t NextCounterShard() noexcept;

// The calling thread's shard, fixed for its life.
inline std::size_t CounterShard() noexcept {
  thread_local const std::size_t shard = NextCounterShard();
  return shard;
}

class Counter {
 public:
  void Add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(std::int64_t value) noexcept { value_.store(value, std::memory_order_relaxed); }
  void Add(std::int64_t delta) noexcept { value_.fetch_add(delta, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

template <std::size_t N>
class CounterArray {
 public:
  // REQUIRES: index < N.
  void Add(std::size_t index, std::uint64_t n = 1) noexcept {
    shards_[CounterShard()].values[index].fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t value(std::size_t index) const noexcept {
    std::uint64_t total = 0;
    for (const Shard& shard : shards_) total += shard.values[index].load(std::memory_order_relaxed);
    return total;
  }
  static constexpr std::size_t size() { return N; }

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, N> values{};
  };
  std::array<Shard, kCounterShards> shards_{};
};

// One counter, sharded: for a count that many threads make often.
class ShardedCounter {
 public:
  void Add(std::uint64_t n = 1) noexcept { counts_.Add(0, n); }
  std::uint64_t value() const noexcept { return counts_.value(0); }

 private:
  CounterArray<1> counts_;
};

class LatencyHistogram {
 public:
  // Bucket i < kBounds holds the durations in (UpperBound(i - 1), UpperBound(i)]; bucket
  // kBounds those beyond the last bound.
  static constexpr std::size_t kBounds = 18;
  static constexpr std::chrono::nanoseconds UpperBound(std::size_t i) {
    return std::chrono::nanoseconds(std::int64_t{8000} << i);
  }
  // The bucket of `duration` (a negative one counts as 0).
  static std::size_t BucketOf(std::chrono::nanoseconds duration) noexcept;

  void Observe(std::chrono::nanoseconds duration) noexcept {
    Shard& shard = shards_[CounterShard()];
    shard.buckets[BucketOf(duration)].fetch_add(1, std::memory_order_relaxed);
    const std::int64_t ns = duration.count();
    shard.sum_ns.fetch_add(ns > 0 ? static_cast<std::uint64_t>(ns) : 0, std::memory_order_relaxed);
  }

  // The buckets as counted (not cumulative); their sum is the count.
  struct Reading {
    std::array<std::uint64_t, kBounds + 1> buckets{};
    std::uint64_t sum_ns = 0;
    std::uint64_t count() const;
  };
  Reading Read() const noexcept;

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, kBounds + 1> buckets{};
    std::atomic<std::uint64_t> sum_ns{0};
  };
  std::array<Shard, kCounterShards> shards_{};
};

}  // namespace kv

#endif  // KV_BASE_COUNTER_H_
