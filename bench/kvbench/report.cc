// Summary output.
#include "bench/kvbench/report.h"

#include <string>

namespace kv::bench {
namespace {

// Derived numbers shared by the three output formats, computed once so that they all print from
// the same values.
struct Figures {
  double ops_per_sec, p50_us, p99_us, p999_us, max_us;
};

// Dividing by 1000.0 keeps the fraction of a microsecond: 1234 ns becomes 1.234 and prints as 1.2.
// A phase of zero seconds gives 0 ops/s, since a division would yield inf or nan, which JSON has
// no number for.
Figures FiguresOf(const Summary& summary) {
  const auto us = [](std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; };
  const LatencyHistogram& latency = summary.latency;
  // The values are matched to the fields of Figures by position alone, so both orders must change
  // together.
  return {summary.seconds > 0 ? static_cast<double>(summary.requests) / summary.seconds : 0.0,
          us(latency.Percentile(0.50)), us(latency.Percentile(0.99)), us(latency.Percentile(0.999)),
          us(latency.max())};
}

// The delete weight appears only when it is above zero: weights 1, 10 and 0 give "1:10", while 1,
// 10 and 2 give "1:10:2".
std::string Ratio(const Options& options) {
  std::string ratio = std::to_string(options.put_weight) + ":" + std::to_string(options.get_weight);
  if (options.del_weight > 0) ratio += ":" + std::to_string(options.del_weight);
  return ratio;
}

// std::uint64_t is unsigned long on some platforms, and printf's arguments are not converted to
// fit %llu, so each 64-bit count passes through here first.
unsigned long long Ull(std::uint64_t value) { return value; }

// The connections of the s-th server: connection i goes to server i mod N.
std::size_t ServerConnections(const Options& options, std::size_t s) {
  const std::size_t servers = options.servers.size();
  // A division rounded up: 10 connections over 3 servers give 12/3 = 4, 11/3 = 3 and 10/3 = 3.
  // With fewer connections than servers the subtraction may wrap, but adding the server count
  // brings it back: 1 connection and s = 2 give 2/3 = 0. Needs s below the server count, so the
  // list cannot be empty.
  return (options.connections - s + servers - 1) / servers;
}

// The count of server `s` in `counts`, 0 if there is none.
std::uint64_t CountOf(const std::vector<std::uint64_t>& counts, std::size_t s) {
  return s < counts.size() ? counts[s] : 0;
}

std::string ServerList(const Options& options) {
  std::string list;
  for (const client::Server& server : options.servers) {
    if (!list.empty()) list += ',';
    list += server.name();
  }
  return list;
}

}  // namespace

void PrintSummary(const Options& options, const Summary& summary, std::FILE* out) {
  const Figures figures = FiguresOf(summary);
  const std::string proto(ProtocolName(options.protocol));
  const std::string ratio = Ratio(options);

  // CSV and JSON return from inside the switch; only text leaves it and goes on to the code below.
  switch (options.format) {
    case OutputFormat::kCsv:
      std::fprintf(out,
                   "proto,connections,pipeline,value_bytes,key_space,ratio,requests,errors,misses,"
                   "seconds,ops_per_sec,p50_us,p99_us,p999_us,max_us\n");
      // Values meet the column names above by position only, so a new column has to be added to
      // the header, the format and the arguments at the same place.
      std::fprintf(out, "%s,%zu,%zu,%zu,%llu,%s,%llu,%llu,%llu,%.6f,%.1f,%.1f,%.1f,%.1f,%.1f\n",
                   proto.c_str(), options.connections, options.pipeline, options.value_bytes,
                   Ull(options.key_space), ratio.c_str(), Ull(summary.requests),
                   Ull(summary.errors), Ull(summary.misses), summary.seconds, figures.ops_per_sec,
                   figures.p50_us, figures.p99_us, figures.p999_us, figures.max_us);
      return;
    case OutputFormat::kJson:
      // The object is left open here, so that the servers array can still be added before the
      // closing brace is printed.
      std::fprintf(out,
                   "{\"proto\":\"%s\",\"connections\":%zu,\"pipeline\":%zu,\"value_bytes\":%zu,"
                   "\"key_space\":%llu,\"ratio\":\"%s\",\"requests\":%llu,\"errors\":%llu,"
                   "\"misses\":%llu,\"seconds\":%.6f,\"ops_per_sec\":%.1f,\"p50_us\":%.1f,"
                   "\"p99_us\":%.1f,\"p999_us\":%.1f,\"max_us\":%.1f",
                   proto.c_str(), options.connections, options.pipeline, options.value_bytes,
                   Ull(options.key_space), ratio.c_str(), Ull(summary.requests),
                   Ull(summary.errors), Ull(summary.misses), summary.seconds, figures.ops_per_sec,
                   figures.p50_us, figures.p99_us, figures.p999_us, figures.max_us);
      if (!options.servers.empty()) {
        // Names are "host:port" of a host given on the command line: no quote or backslash
        // needs escaping in any name a resolver accepts.
        std::fprintf(out, ",\"servers\":[");
        for (std::size_t s = 0; s < options.servers.size(); ++s) {
          std::fprintf(
              out, "%s{\"name\":\"%s\",\"connections\":%zu,\"requests\":%llu,\"errors\":%llu}",
              s > 0 ? "," : "", options.servers[s].name().c_str(), ServerConnections(options, s),
              Ull(CountOf(summary.server_requests, s)), Ull(CountOf(summary.server_errors, s)));
        }
        std::fprintf(out, "]");
      }
      std::fprintf(out, "}\n");
      return;
    case OutputFormat::kText:
      break;
  }
  // A key space of 0 means that each put names a new key, so there is no count to show.
  const std::string keys = options.key_space == 0 ? std::string("new keys")
                                                  : std::to_string(options.key_space) + " keys";
  const std::string target = options.servers.empty()
                                 ? options.host + ":" + std::to_string(options.port)
                                 : ServerList(options);
  std::fprintf(out,
               "%s %s, %zu connections on %zu threads, pipeline %zu, %zu-byte values, %s, "
               "put:get %s%s, seed %llu\n",
               proto.c_str(), target.c_str(), options.connections, options.threads,
               options.pipeline, options.value_bytes, keys.c_str(), ratio.c_str(),
               options.prefill ? ", prefilled" : "", Ull(summary.seed));
  std::fprintf(out, "  requests  %llu\n", Ull(summary.requests));
  std::fprintf(out, "  errors    %llu\n", Ull(summary.errors));
  std::fprintf(out, "  misses    %llu\n", Ull(summary.misses));
  std::fprintf(out, "  seconds   %.3f\n", summary.seconds);
  std::fprintf(out, "  ops/s     %.0f\n", figures.ops_per_sec);
  std::fprintf(out, "  latency   p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us\n",
               figures.p50_us, figures.p99_us, figures.p999_us, figures.max_us);
  // Prints nothing without --servers, even though the summary then still holds one entry of
  // counts.
  for (std::size_t s = 0; s < options.servers.size(); ++s) {
    const std::uint64_t requests = CountOf(summary.server_requests, s);
    // Each server's rate is taken over the seconds of the whole phase: 3000 requests in 2 seconds
    // print as 1500 ops/s.
    std::fprintf(out, "  server    %s: %zu connections, %llu requests, %llu errors, %.0f ops/s\n",
                 options.servers[s].name().c_str(), ServerConnections(options, s), Ull(requests),
                 Ull(CountOf(summary.server_errors, s)),
                 summary.seconds > 0 ? static_cast<double>(requests) / summary.seconds : 0.0);
  }
}

}  // namespace kv::bench
