// Latency histogram.
//
// A value v of 256 or more has a shift s = bit_width(v) - 8, so that v >> s lies in
// [128, 256); its bucket is 128 * (s + 1) + (v >> s) - 128, which continues the 256 exact
// buckets of the smaller values without a gap.
#include "bench/kvbench/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kv::bench {
namespace {

constexpr int kSubBucketBits = 7;
constexpr std::uint64_t kSubBuckets = std::uint64_t{1} << kSubBucketBits;  // 128
constexpr std::uint64_t kExactLimit = 2 * kSubBuckets;                     // 256
constexpr int kMaxShift = 64 - (kSubBucketBits + 1);
constexpr std::size_t kBucketCount = kSubBuckets * (kMaxShift + 2);

}  // namespace

LatencyHistogram::LatencyHistogram() : counts_(kBucketCount, 0) {}

std::size_t LatencyHistogram::BucketOf(std::uint64_t value) {
  if (value < kExactLimit) return value;
  const int shift = std::bit_width(value) - (kSubBucketBits + 1);
  return kSubBuckets * (shift + 1) + (value >> shift) - kSubBuckets;
}

std::uint64_t LatencyHistogram::UpperEdge(std::size_t bucket) {
  if (bucket < kExactLimit) return bucket;
  const std::size_t shift = bucket / kSubBuckets - 1;
  const std::uint64_t top = bucket % kSubBuckets + kSubBuckets;
  return ((top + 1) << shift) - 1;
}

void LatencyHistogram::Record(std::uint64_t value) {
  ++counts_[BucketOf(value)];
  ++count_;
  max_ = std::max(max_, value);
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < kBucketCount; ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

std::uint64_t LatencyHistogram::Percentile(double fraction) const {
  if (count_ == 0) return 0;
  const double wanted = std::ceil(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(count_));
  const auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBucketCount; ++i) {
    seen += counts_[i];
    if (seen >= rank) return std::min(UpperEdge(i), max_);
  }
  return max_;
}

}  // namespace kv::bench
