// Entry point of the server: `server [port [sets [nway [threads]]]]`.
//
// Reads the command line (defaults 8080, 4, 8, 4), makes the cache and the worker pool, opens
// the listening socket and runs the connection loop until 30000 ms pass without a network
// event. Then it lets every job finish, closes every socket, writes the cache snapshot to
// "ServerData/CacheXML.xml" and exits with status 0. A start-up failure prints a line on
// standard error and exits with status 255, before anything listens.
//
// Before it starts, the server plans its descriptors (see PlanDescriptors): it raises its
// soft RLIMIT_NOFILE as far as it needs (up to the hard limit), and splits the limit into
// descriptors it must always have, the connections it serves at once, and the record files
// it keeps open between requests. If the limit leaves room for fewer than 199 connections it
// serves fewer and says so in one line on standard error, once the loop is ready.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>

#include "cache/cache.h"
#include "pool/thread_pool.h"
#include "server/connection_loop.h"
#include "server/console.h"
#include "server/listener.h"
#include "store/file.h"

namespace {

constexpr int kStartupFailure = 255;
constexpr long long kMaxThreads = 1024;

// Connections served at once when the descriptor limit allows it: with the listening socket,
// the 200 entries of the loop's poll set.
constexpr std::size_t kMaxConnections = 199;
// Record files kept open at most, however many sets and descriptors there are: each open file
// pins kernel memory, while a set whose file was closed pays one open at its next request.
constexpr std::size_t kMostKeptOpen = 16384;
// Descriptors besides those counted below: the snapshot's file at the stop, a library's own
// files, and a margin.
constexpr std::size_t kSlack = 8;

// Prints a start-up failure that has no system error behind it.
int StartupFailure(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  return kStartupFailure;
}

// The descriptors open now: the standard streams and whatever the process was started with
// (a sanitizer's runtime takes some of its own). Three if /proc cannot tell.
std::size_t OpenDescriptors() {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return error || count == 0 ? 3 : count - 1;  // less the listing's own descriptor
}

struct DescriptorPlan {
  rlim_t limit = 0;             // the soft limit, raised as far as needed and allowed
  std::size_t connections = 0;  // served at once; the loop has one entry more
  std::size_t kept_open = 0;    // record files kept open between requests
};

// Splits the descriptor limit. The server must always have
//   reserved = open at start-up + 1 listening socket + 1 loop eventfd
//              + 2 x min(workers, sets)   (a record and a temporary file per running request;
//                                          one request per set runs at a time)
//              + (kMaxPending + 1)       (replaced record files waiting to be closed)
//              + kSlack
// and then
//   connections = min(199, limit - reserved), at least 1,
//   kept_open   = min(sets, kMostKeptOpen, limit - reserved - connections),
// after raising the soft limit toward reserved + 199 + min(sets, kMostKeptOpen). So requests
// find descriptors for their files however many clients connect; only a limit below
// reserved + 1 leaves them short (they then answer with storage errors).
DescriptorPlan PlanDescriptors(int sets, std::size_t workers) {
  const auto set_count = static_cast<std::size_t>(sets);
  const std::size_t reserved = OpenDescriptors() + 1 + 1 + 2 * std::min(workers, set_count) +
                               (kv::BackgroundCloser::kMaxPending + 1) + kSlack;
  const std::size_t wanted_files = std::min(set_count, kMostKeptOpen);
  const rlim_t wanted = reserved + kMaxConnections + wanted_files;

  DescriptorPlan plan;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    // Cannot tell: plan for the common default.
    limit.rlim_cur = limit.rlim_max = 1024;
  } else if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  plan.limit = limit.rlim_cur;
  const std::size_t usable =
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > wanted ? wanted : limit.rlim_cur;
  const std::size_t left = usable > reserved ? usable - reserved : 0;
  plan.connections = std::clamp<std::size_t>(left, 1, kMaxConnections);
  plan.kept_open = std::min(wanted_files, left > plan.connections ? left - plan.connections : 0);
  return plan;
}

}  // namespace

int main(int argc, char** argv) {
  // Each argument that is present replaces its default, read as atoi reads it.
  int port = 8080;
  int sets = 4;
  int nway = 8;
  long long threads = 4;
  if (argc > 1) port = std::atoi(argv[1]);
  if (argc > 2) sets = std::atoi(argv[2]);
  if (argc > 3) nway = std::atoi(argv[3]);
  if (argc > 4) threads = std::atoi(argv[4]);

  if (sets < 1 || nway < 1) {
    return StartupFailure("Invalid arguments: sets and nway must be at least 1");
  }
  if (threads < 0 || threads > kMaxThreads) {
    return StartupFailure("Invalid arguments: threads must be between 0 and 1024");
  }
  // A send to a peer that has gone must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::error_code error;
  if (!std::filesystem::is_directory("ServerData", error)) {
    std::fprintf(stderr, "Warning: ServerData/ does not exist: records cannot be stored\n");
  }
  std::unique_ptr<kv::ThreadPool> pool = kv::tpool_create(static_cast<std::size_t>(threads));
  if (!pool) return StartupFailure("Could not start the worker threads");
  const DescriptorPlan plan = PlanDescriptors(sets, pool->thread_count());
  std::unique_ptr<kv::Cache> cache = kv::Cache::cacheInit(sets, nway, "ServerData", plan.kept_open);
  if (!cache) return StartupFailure("Could not allocate the cache");
  // The batch of a set's writes that came while the batch before was made goes to a worker.
  cache->SetDeferral([workers = pool.get()](std::function<void()> job) {
    return workers->tpool_add_work(std::move(job));
  });

  kv::Console console(stdout, stderr);
  kv::UniqueFd listener = kv::OpenListener(port, console);
  if (!listener.valid()) return kStartupFailure;

  kv::LoopSettings settings;
  settings.max_entries = plan.connections + 1;
  kv::ConnectionLoop loop(listener.get(), *pool, *cache, console, settings);
  if (const int error = loop.setup_error(); error != 0) {
    console.Error("eventfd() failed", error);
    console.Flush();
    return kStartupFailure;
  }
  if (plan.connections < kMaxConnections) {
    std::fprintf(stderr,
                 "Warning: the open files limit (RLIMIT_NOFILE) is %llu: at most %zu connections "
                 "are served at once\n",
                 static_cast<unsigned long long>(plan.limit), plan.connections);
  }
  loop.Run();

  pool->tpool_wait();
  pool->tpool_destroy();
  loop.CloseAll();
  listener.reset();
  cache->toXML("ServerData/CacheXML.xml");
  return 0;
}
