// A latency histogram with logarithmic buckets: every value below 256 has a bucket of its own,
// and each power-of-two range above is split into 128 equal buckets, so a reported
// percentile is at most 1/128 (0.8%) above the true one. Fixed size (about 58 KiB), whatever
// is recorded. Not thread-safe: one per thread, merged afterwards.
#ifndef KV_BENCH_KVBENCH_HISTOGRAM_H_
#define KV_BENCH_KVBENCH_HISTOGRAM_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::bench {

class LatencyHistogram {
 public:
  LatencyHistogram();

  void Record(std::uint64_t value);
  void Merge(const LatencyHistogram& other);

  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }

  // The value at or below which `fraction` (0 to 1) of the recorded values lie: the upper
  // edge of the bucket that holds it, never above the largest value recorded. 0 when
  // nothing was recorded.
  std::uint64_t Percentile(double fraction) const;

 private:
  static std::size_t BucketOf(std::uint64_t value);
  static std::uint64_t UpperEdge(std::size_t bucket);

  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace kv::bench

#endif  // KV_BENCH_KVBENCH_HISTOGRAM_H_
