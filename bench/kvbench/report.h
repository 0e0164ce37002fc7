// kvbench's summary of a measured phase, as text, as CSV (a header line and one data line) or
// as one JSON object. The CSV columns and JSON fields are, in this order:
//   proto,connections,pipeline,value_bytes,key_space,ratio,requests,errors,misses,seconds,
//   ops_per_sec,p50_us,p99_us,p999_us,max_us
// ratio is "put:get"; latencies are microseconds. With --servers the text names every server
// and adds a line for each, the JSON object ends with "servers", an array of
// {"name","connections","requests","errors"}, and the CSV stays as it is (the totals).
#ifndef KV_BENCH_KVBENCH_REPORT_H_
#define KV_BENCH_KVBENCH_REPORT_H_

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/kvbench/histogram.h"
#include "bench/kvbench/options.h"

namespace kv::bench {

struct Summary {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  std::uint64_t misses = 0;
  double seconds = 0;
  LatencyHistogram latency;  // nanoseconds
  std::uint64_t seed = 0;
  // by server, in the order of Options::servers (one entry without --servers)
  std::vector<std::uint64_t> server_requests, server_errors;
};

// Writes the summary to `out` in options.format.
void PrintSummary(const Options& options, const Summary& summary, std::FILE* out);

}  // namespace kv::bench

#endif  // KV_BENCH_KVBENCH_REPORT_H_
