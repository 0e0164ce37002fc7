// kvbench: a closed-loop load generator for the store's server (and, for comparison, for an
// echo server or a Redis-compatible server). Run `kvbench --help` for the command line.
//
// It opens every connection (with --servers, connection i to the (i mod N)-th server, which
// it asks only for the keys placed on that server; with --tls, each finishing its handshake
// before anything is timed), spreads them over its threads, optionally puts
// every key of the key space (--prefill), then measures: each connection keeps the pipeline depth
// of requests in flight until the run's requests are done. Every response is checked; the summary
// goes to standard output, progress and errors to standard error. Exit status: 0 when every
// response was right, 1 when any was not (or the run could not start), 2 for a bad command
// line.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/socket.h"
#include "base/tls.h"
#include "bench/kvbench/driver.h"
#include "bench/kvbench/options.h"
#include "bench/kvbench/report.h"
#include "bench/kvbench/workload.h"
#include "client/tls_options.h"

namespace kv::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBadCommandLine = 2;
constexpr int kRunFailed = 1;
constexpr auto kProgressQuietPeriod = std::chrono::seconds(1);  // short runs show no progress
constexpr auto kTerminalInterval = std::chrono::milliseconds(250);
constexpr auto kLogInterval = std::chrono::seconds(1);

// The IPv4 address of `host` with `port`, or nullopt after printing why there is none.
std::optional<sockaddr_in> Resolve(const std::string& host, std::uint16_t port) {
  ResolveFailure failure;
  const std::vector<in_addr> found = ResolveIPv4(host, &failure);
  if (found.empty()) {
    std::fprintf(stderr, "kvbench: cannot resolve %s: %s\n", host.c_str(),
                 failure.resolver_text.c_str());
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = found.front();
  address.sin_port = htons(port);
  return address;
}

// A connected, non-blocking socket without send delay, or an invalid one with errno set.
UniqueFd Connect(const sockaddr_in& address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !SetNoDelay(fd.get()) || !SetNonBlocking(fd.get())) {
    return UniqueFd();
  }
  return fd;
}

// The progress line of a phase on standard error: redrawn in place on a terminal, one line
// a second otherwise; nothing during the first second, nothing at all when quiet.
class Progress {
 public:
  Progress(const Options& options, std::string_view phase, std::uint64_t total)
      : enabled_(!options.quiet),
        terminal_(::isatty(STDERR_FILENO) == 1),
        phase_(phase),
        total_(total),
        start_(Clock::now()),
        last_(start_) {}

  std::chrono::milliseconds interval() const {
    return terminal_ ? kTerminalInterval : std::chrono::milliseconds(kLogInterval);
  }

  void Show(std::uint64_t done) {
    const Clock::time_point now = Clock::now();
    if (!enabled_ || now - start_ < kProgressQuietPeriod || now - last_ < interval() / 2) return;
    const double seconds = std::chrono::duration<double>(now - last_).count();
    const double rate = static_cast<double>(done - last_done_) / seconds;
    std::fprintf(stderr, "%skvbench: %s %llu/%llu requests, %.0f ops/s%s",
                 terminal_ ? "\r\x1b[K" : "", phase_.c_str(), static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total_), rate, terminal_ ? "" : "\n");
    std::fflush(stderr);
    shown_ = true;
    last_ = now;
    last_done_ = done;
  }

  // Clears the line on a terminal.
  void Finish() {
    if (shown_ && terminal_) std::fprintf(stderr, "\r\x1b[K");
  }

 private:
  const bool enabled_;
  const bool terminal_;
  const std::string phase_;
  const std::uint64_t total_;
  const Clock::time_point start_;
  Clock::time_point last_;
  std::uint64_t last_done_ = 0;
  bool shown_ = false;
};

// Runs `phase` on every driver, each on a thread of its own, and returns their results.
std::vector<PhaseResult> RunPhase(std::span<const std::unique_ptr<Driver>> drivers, Phase phase,
                                  std::span<const std::uint64_t> budgets, Progress& progress) {
  std::vector<PhaseResult> results(drivers.size());
  std::mutex mutex;
  std::condition_variable finished_changed;
  std::size_t finished = 0;  // guarded by mutex
  {
    std::vector<std::jthread> threads;
    threads.reserve(drivers.size());
    for (std::size_t i = 0; i < drivers.size(); ++i) {
      threads.emplace_back([&, i] {
        results[i] = drivers[i]->Run(phase, budgets[i]);
        const std::lock_guard lock(mutex);
        ++finished;
        finished_changed.notify_one();
      });
    }
    std::unique_lock lock(mutex);
    while (!finished_changed.wait_for(lock, progress.interval(),
                                      [&] { return finished == drivers.size(); })) {
      std::uint64_t done = 0;
      for (const auto& driver : drivers) done += driver->progress();
      progress.Show(done);
    }
  }
  progress.Finish();
  return results;
}

// Every driver's TLS handshakes, each driver on a thread of its own. False after printing
// the first failure.
bool Handshake(std::span<const std::unique_ptr<Driver>> drivers) {
  std::vector<std::optional<std::string>> failures(drivers.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(drivers.size());
    for (std::size_t i = 0; i < drivers.size(); ++i) {
      threads.emplace_back([&, i] { failures[i] = drivers[i]->Handshake(); });
    }
  }
  for (const std::optional<std::string>& failure : failures) {
    if (failure) {
      std::fprintf(stderr, "kvbench: %s\n", failure->c_str());
      return false;
    }
  }
  return true;
}

// The results of all threads as one, timed from the first start to the last end.
Summary Merge(std::span<PhaseResult> results, std::vector<std::string>& samples) {
  Summary summary;
  if (results.empty()) return summary;
  Clock::time_point start = results.front().start;
  Clock::time_point end = results.front().end;
  for (PhaseResult& result : results) {
    summary.requests += result.requests;
    summary.errors += result.errors;
    summary.misses += result.misses;
    summary.latency.Merge(result.latency);
    start = std::min(start, result.start);
    end = std::max(end, result.end);
    for (std::string& sample : result.samples) {
      if (samples.size() < kErrorSamples) samples.push_back(std::move(sample));
    }
  }
  summary.seconds = std::chrono::duration<double>(end - start).count();
  summary.server_requests.assign(results.front().server_requests.size(), 0);
  summary.server_errors.assign(results.front().server_errors.size(), 0);
  for (const PhaseResult& result : results) {
    for (std::size_t s = 0; s < summary.server_requests.size(); ++s) {
      summary.server_requests[s] += result.server_requests[s];
      summary.server_errors[s] += result.server_errors[s];
    }
  }
  return summary;
}

void PrintErrors(std::string_view phase, std::uint64_t errors,
                 const std::vector<std::string>& samples) {
  if (errors == 0) return;
  std::fprintf(stderr, "kvbench: %llu errors in the %s; the first:\n",
               static_cast<unsigned long long>(errors), std::string(phase).c_str());
  for (const std::string& sample : samples) std::fprintf(stderr, "  %s\n", sample.c_str());
}

std::uint64_t FreshSeed() {
  std::random_device device;
  const auto now = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  return (std::uint64_t{device()} << 32 ^ device()) ^ now;
}

int Main(std::span<const char* const> args) {
  const ParseResult parsed = ParseOptions(args, std::thread::hardware_concurrency());
  switch (parsed.status) {
    case ParseResult::Status::kHelp:
      std::fputs(Usage().c_str(), stdout);
      return 0;
    case ParseResult::Status::kInvalid:
      std::fprintf(stderr, "kvbench: %s (see kvbench --help)\n", parsed.error.c_str());
      return kBadCommandLine;
    case ParseResult::Status::kRun:
      break;
  }
  const Options& options = parsed.options;
  const std::uint64_t seed = options.seed.value_or(FreshSeed());
  std::signal(SIGPIPE, SIG_IGN);

  // The TLS files are read before any connection is made; one that cannot be loaded is an
  // error of the command line, as in the other client programs.
  std::shared_ptr<const TlsContext> tls;
  if (options.tls.wanted()) {
    std::string error;
    std::optional<std::shared_ptr<const TlsContext>> made =
        client::MakeTlsContext(options.tls, error);
    if (!made) {
      std::fprintf(stderr, "kvbench: %s\n", error.c_str());
      return kBadCommandLine;
    }
    tls = std::move(*made);
    // A read takes all the socket holds, not one record's header and then its body: a third
    // of the reads, and about 15% less CPU per response, at c=50 P=1.
    SSL_CTX_set_read_ahead(tls->get(), 1);
  }

  // The servers, each resolved once; one unless --servers names several.
  std::vector<client::Server> servers = options.servers;
  if (servers.empty()) servers.push_back({options.host, options.port});
  std::vector<sockaddr_in> addresses;
  for (const client::Server& server : servers) {
    const std::optional<sockaddr_in> address = Resolve(server.host, server.port);
    if (!address) return kRunFailed;
    addresses.push_back(*address);
  }

  // Every connection is open before any request is sent.
  std::vector<UniqueFd> sockets;
  sockets.reserve(options.connections);
  for (std::size_t i = 0; i < options.connections; ++i) {
    const client::Server& server = servers[i % servers.size()];
    sockets.push_back(Connect(addresses[i % servers.size()]));
    if (!sockets.back().valid()) {
      std::fprintf(stderr, "kvbench: connection %zu to %s:%u: %s\n", i, server.host.c_str(),
                   unsigned{server.port}, std::strerror(errno));
      return kRunFailed;
    }
  }

  std::optional<KeySplit> split;
  if (!options.servers.empty()) {
    std::vector<std::string> names;
    for (const client::Server& server : options.servers) names.push_back(server.name());
    split = SplitKeySpace(options.key_space, options.one_length, std::move(names));
    for (std::size_t s = 0; options.key_space > 0 && s < split->names.size(); ++s) {
      if (split->keys[s].empty()) {
        std::fprintf(stderr, "kvbench: %s holds none of the %llu keys; give a larger -k\n",
                     split->names[s].c_str(), static_cast<unsigned long long>(options.key_space));
        return kRunFailed;
      }
    }
  }

  std::optional<PutRegistry> registry;
  if (options.key_space > 0 && !options.prefill) registry.emplace(options.key_space);
  const Workload workload{&options,
                          RunTag(seed),
                          options.prefill,
                          registry ? &*registry : nullptr,
                          split ? &*split : nullptr,
                          tls.get()};

  // Thread t drives connections [C*t/T, C*(t+1)/T) and their share of the requests.
  const std::size_t count = options.threads;
  std::vector<std::unique_ptr<Driver>> drivers;
  std::vector<std::uint64_t> budgets;
  for (std::size_t t = 0; t < count; ++t) {
    const std::size_t first = options.connections * t / count;
    const std::size_t last = options.connections * (t + 1) / count;
    std::vector<UniqueFd> own;
    std::uint64_t budget = 0;
    for (std::size_t i = first; i < last; ++i) {
      own.push_back(std::move(sockets[i]));
      budget +=
          options.requests / options.connections + (i < options.requests % options.connections);
    }
    drivers.push_back(std::make_unique<Driver>(workload, std::move(own), first, seed));
    budgets.push_back(budget);
  }

  if (tls && !Handshake(drivers)) return kRunFailed;

  if (options.prefill) {
    Progress progress(options, "prefill", options.key_space);
    std::vector<PhaseResult> results = RunPhase(drivers, Phase::kPrefill, budgets, progress);
    std::vector<std::string> samples;
    const Summary prefill = Merge(results, samples);
    PrintErrors("prefill", prefill.errors, samples);
    if (prefill.errors > 0) return kRunFailed;
    if (!options.quiet) {
      std::fprintf(stderr, "kvbench: prefilled %llu keys in %.3f s\n",
                   static_cast<unsigned long long>(options.key_space), prefill.seconds);
    }
  }

  Progress progress(options, "run", options.requests);
  std::vector<PhaseResult> results = RunPhase(drivers, Phase::kMeasured, budgets, progress);
  std::vector<std::string> samples;
  Summary summary = Merge(results, samples);
  summary.seed = seed;
  PrintErrors("run", summary.errors, samples);
  PrintSummary(options, summary, stdout);
  return summary.errors > 0 ? kRunFailed : 0;
}

}  // namespace
}  // namespace kv::bench

int main(int argc, char** argv) {
  return kv::bench::Main(
      std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
}
