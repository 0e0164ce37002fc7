// Entry point of the server: `server [options] [port [sets [nway [threads]]]]` (options.h).
//
// Reads the command line (defaults 8080, 4, 8, 4), makes the cache and the worker pool, opens
// the listening socket, takes the data directory's lock and runs the connection loop until
// the idle time passes without a network event (30000 ms unless --idle-timeout says
// otherwise), or SIGINT, SIGTERM or SIGHUP comes and what was received is answered (SIGHUP only
// when the process was not started with it ignored, as nohup starts it). Then it lets
// every job finish, closes every socket, writes the cache snapshot "CacheXML.xml" into the
// data directory and exits with status 0. A second signal during that stop ends the process
// at once, killed by the signal. A start-up failure prints a line on standard error and exits
// with status 255, before anything is served.
//
// Once ready, one line goes to standard error: "Listening on <address>:<port> (sets <n>,
// nway <n>, threads <n>, data <dir>, sync <mode>, cache <size>)", with the address and port the
// socket is bound to (the port the system picked, for port 0) and the number of workers
// running; the sync mode is followed by ", write-through" with --write-through, and stands as
// "sync off" when no journal could be made. The cache's size is its fixed memory
// (Cache::FixedBytes): what its sets and entries hold once all are in use, besides the text of
// keys and values. A TLS listener adds ", TLS" (", TLS with client certificates" with
// --tls-ca); certificates and keys that cannot be loaded are a start-up failure.
//
// A geometry whose fixed memory exceeds the machine's physical memory (or --max-memory) is
// refused before the cache is made, in one line: "Cache of <sets> sets of <nway> entries
// needs <size>; this machine has <size> of memory" (or "; --max-memory allows <size>").
//
// Writes are journaled (store/journal.h): before the lock is taken nothing is read; after it,
// a journal that an earlier run left is replayed into the record files (one line on standard
// error says how many writes it recovered and in how long, and one line per damaged part
// what was dropped). Then the temporary files an earlier run left (temp_<n>.csv,
// CacheXML.xml.tmp, temp_journal.log) are removed, one line naming them with their size
// (store/leftovers.h). Then the record files are checked against `sets`: with --rehash every
// line is moved to the file of its set (one line says what moved), else one line warns of
// files written under another number of sets (store/geometry.h). A new journal is started
// after that. Where none can be made (no data directory, or one that cannot be written),
// writes go straight to the record files, as standard error says. At the stop, after the last
// answer, every set's checkpoint is made and the journal removed; a journal that must stay (a
// record file would not take its writes) is reported and replayed at the next start.
//
// The data directory is held, not named: it is opened once, and every file of the store, the
// journal and the snapshot is reached through that descriptor (server/data_directory.h), so
// renaming it away, making a new one under its path or re-pointing a symlink changes nothing
// of where this server writes; standard error says when its path no longer leads to it.
// One server at a time serves a data directory: it holds an exclusive flock on the directory
// itself (no file is made in it) for as long as the process lives. A second server on it says
// "Data directory <dir> is in use by another server" and exits with status 255. A missing
// default data directory is warned about, as records then cannot be stored; should it appear
// later, the first request that reaches it takes its lock and replays its journal first (and
// answers a storage error, as the requests after it do, while another server holds it). A
// directory named with --data-dir that is missing or not a directory is a start-up failure
// ("Data directory <dir> does not exist" / "... is not a directory"), said before anything
// starts.
//
// Before it starts, the server plans its descriptors (see PlanDescriptors): it raises its
// soft RLIMIT_NOFILE as far as it needs (up to the hard limit), and splits the limit into
// descriptors it must always have, the connections it serves at once (199, or what
// --max-connections asks for), and the record files it keeps open between requests. If the
// limit leaves room for fewer connections it serves fewer and says so in one line on standard
// error, once the loop is ready.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/directory.h"
#include "base/failure.h"
#include "base/file.h"
#include "cache/cache.h"
#include "pool/thread_pool.h"
#include "server/connection_loop.h"
#include "server/console.h"
#include "server/data_directory.h"
#include "server/listener.h"
#include "server/metrics.h"
#include "server/metrics_endpoint.h"
#include "server/options.h"
#include "server/waker.h"
#include "store/geometry.h"
#include "store/journal.h"
#include "store/leftovers.h"
#include "store/recovery.h"

namespace {

constexpr int kStartupFailure = 255;
constexpr long long kMaxThreads = 1024;

// Record files kept open at most, however many sets and descriptors there are: each open file
// pins kernel memory, while a set whose file was closed pays one open at its next request.
constexpr std::size_t kMostKeptOpen = 16384;
// Descriptors besides those counted below: the snapshot's file at the stop, a library's own
// files, and a margin.
constexpr std::size_t kSlack = 8;
// Threads that make checkpoints, each holding at most two descriptors (a record file and the
// new file) beside the store's own.
constexpr std::size_t kCheckpointThreads = 2;
// The journal's descriptors: its newest segment, a flush's own descriptor of it, and a
// directory flush.
constexpr std::size_t kJournalFiles = 3;

// `bytes` for a person, in binary units with one decimal: "512 B", "40.3 KiB", "18.8 GiB".
std::string FormatBytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 1023.95 and above would print as 1024.0 of this unit.
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// The machine's physical memory in bytes, or nothing if the system does not say.
std::optional<std::uint64_t> PhysicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Prints a start-up failure that has no system error behind it.
int StartupFailure(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  return kStartupFailure;
}

// `name` in the directory `dir`.
std::string InDirectory(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.ends_with('/')) path.push_back('/');
  return path.append(name);
}

// Why a data directory named on the command line cannot serve, or nothing when it can as far
// as can be told before the lock is taken (which reports every other failure).
std::optional<std::string> NamedDirectoryProblem(const std::string& dir) {
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "Data directory " + dir + " does not exist";
    return std::nullopt;
  }
  if (!S_ISDIR(status.st_mode)) return "Data directory " + dir + " is not a directory";
  return std::nullopt;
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
//   reserved = open at start-up + 1 listening socket + 1 loop eventfd + 1 loop epoll
//              + 1 signalfd + 1 data directory lock
//              + 2 x min(workers, sets)   (a record and a temporary file per running request;
//                                          one request per set runs at a time)
//              + 2 x kCheckpointThreads  (a record file and a new file per checkpoint)
//              + kJournalFiles
//              + (kMaxPending + 1)       (replaced record files waiting to be closed)
//              + kSlack
// and then
//   connections = min(max_connections, limit - reserved), at least 1,
//   kept_open   = min(sets, kMostKeptOpen, limit - reserved - connections),
// after raising the soft limit toward reserved + max_connections + min(sets, kMostKeptOpen)
// (as far as the hard limit allows). So requests find descriptors for their files however
// many clients connect; only a limit below reserved + 1 leaves them short (they then answer
// with storage errors).
DescriptorPlan PlanDescriptors(int sets, std::size_t workers, std::size_t max_connections) {
  const auto set_count = static_cast<std::size_t>(sets);
  const std::size_t reserved = OpenDescriptors() + 1 + 1 + 1 + 1 + 1 +
                               2 * std::min(workers, set_count) + 2 * kCheckpointThreads +
                               kJournalFiles + (kv::BackgroundCloser::kMaxPending + 1) + kSlack;
  const std::size_t wanted_files = std::min(set_count, kMostKeptOpen);
  const rlim_t wanted = reserved + max_connections + wanted_files;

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
  plan.connections = std::clamp<std::size_t>(left, 1, max_connections);
  plan.kept_open = std::min(wanted_files, left > plan.connections ? left - plan.connections : 0);
  return plan;
}

// The fixed size of the cache the options ask for, if it fits in the machine's physical memory
// (or --max-memory); otherwise nothing, once standard error has said how much it needs and
// how much there is.
std::optional<std::uint64_t> CacheThatFits(const kv::ServerOptions& options,
                                           std::size_t kept_open) {
  const std::optional<std::uint64_t> cache_bytes =
      kv::Cache::FixedBytes(options.sets, options.nway, kept_open);
  const std::optional<std::uint64_t> memory =
      options.max_memory ? options.max_memory : PhysicalMemory();
  if (cache_bytes && (!memory || *cache_bytes <= *memory)) return cache_bytes;
  const std::string needs =
      cache_bytes ? FormatBytes(*cache_bytes) : "more than " + FormatBytes(UINT64_MAX);
  const std::string bound = FormatBytes(memory.value_or(0));
  StartupFailure("Cache of " + std::to_string(options.sets) + " sets of " +
                 std::to_string(options.nway) + " entries needs " + needs +
                 (options.max_memory ? "; --max-memory allows " + bound
                                     : "; this machine has " + bound + " of memory"));
  return std::nullopt;
}

// Takes the data directory and its lock (server/data_directory.h): held, or missing (the
// default directory only, which is then taken once it appears, with a warning now). Nothing,
// once standard error has said why, when the server cannot start on it.
std::optional<kv::DirectoryHold> HoldDirectory(const kv::ServerOptions& options,
                                               kv::Directory& data_dir, kv::Console& console) {
  const kv::DirectoryHold hold = kv::HoldDataDirectory(data_dir);
  const int error = errno;
  switch (hold) {
    case kv::DirectoryHold::kHeld:
      return hold;
    case kv::DirectoryHold::kMissing:
      // Gone since the check at start-up.
      if (options.data_dir_given) {
        StartupFailure("Data directory " + options.data_dir + " does not exist");
        return std::nullopt;
      }
      std::fprintf(stderr, "Warning: %s does not exist: records cannot be stored\n",
                   InDirectory(options.data_dir, "").c_str());
      // Taken, under its lock, once it is there.
      kv::HoldWhenItAppears(data_dir);
      return hold;
    case kv::DirectoryHold::kInUse:
      StartupFailure("Data directory " + options.data_dir + " is in use by another server");
      return std::nullopt;
    case kv::DirectoryHold::kFailed:
      console.Error("Could not lock the data directory " + options.data_dir, error);
      return std::nullopt;
  }
  return std::nullopt;
}

// Start-up in the held data directory, once its lock is taken: what an earlier run left goes
// into the record files before anything is served (the journal replayed, the leftovers
// removed, the record files checked against `sets` or rehashed), then writes are journaled,
// unless no journal can be made here. The sync mode's text for the listening line; nothing
// if start-up fails, which is then said on standard error.
std::optional<std::string> StartStore(const kv::ServerOptions& options,
                                      const kv::Directory& data_dir, kv::Cache& cache) {
  const int sets = options.sets;
  // Prints a start-up failure.
  const auto refuse = [](std::string_view text) -> std::optional<std::string> {
    StartupFailure(text);
    return std::nullopt;
  };
  std::string sync_text = "sync " + std::string(kv::SyncModeName(options.sync));
  const kv::RecoveryReport recovered = kv::ReplayJournal(data_dir);
  for (const std::string& dropped : recovered.dropped) {
    std::fprintf(stderr, "Journal: %s\n", dropped.c_str());
  }
  if (!recovered.ok) {
    return refuse("Could not replay the journal: " + recovered.error);
  }
  if (recovered.segments > 0) {
    std::fprintf(stderr, "Journal replayed: %llu writes recovered in %.3f s\n",
                 static_cast<unsigned long long>(recovered.writes),
                 static_cast<double>(recovered.elapsed.count()) / 1e6);
  }
  if (!recovered.unplaced.empty() && recovered.sets != sets) {
    return refuse("Could not replay the journal: " + recovered.unplaced_error +
                  "; its writes were placed under " + std::to_string(recovered.sets) +
                  " sets, not " + std::to_string(sets));
  }
  // What an earlier run left half-written goes, now that its journal is in the record files.
  for (const std::string& line :
       kv::LeftoverLines(options.data_dir, kv::RemoveLeftovers(data_dir))) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  // Every record line stands where this geometry looks for it: moved there when asked,
  // else a word when some do not.
  if (options.rehash) {
    const kv::RehashReport rehashed = kv::Rehash(data_dir, sets);
    if (!rehashed.ok) {
      return refuse("Could not rehash the record files: " + rehashed.error);
    }
    std::fprintf(stderr, "%s\n", kv::RehashSummary(data_dir, sets, rehashed).c_str());
  } else if (const std::optional<std::string> warning = kv::CheckGeometry(data_dir, sets)) {
    std::fprintf(stderr, "%s\n", warning->c_str());
  }
  std::unique_ptr<kv::Journal> journal = kv::Journal::Open(
      data_dir, sets, options.sync, recovered.last_segment + 1, recovered.kept_segments);
  if (!journal && !recovered.unplaced.empty()) {
    return refuse("Could not replay the journal: " + recovered.unplaced_error);
  }
  if (journal) {
    // A record file that stops taking its set's writes is said once, and again once it takes
    // them: meanwhile they are in the journal, served, and tried again.
    cache.SetCheckpointReport([data_dir = options.data_dir](int set, int error) {
      const std::string path = kv::RecordFilePath(data_dir, set);
      if (error != 0) {
        std::fprintf(stderr,
                     "Checkpoint of %s failed: %s; its writes stay in the journal and it is "
                     "tried again\n",
                     path.c_str(), std::generic_category().message(error).c_str());
      } else {
        std::fprintf(stderr, "Checkpoint of %s succeeded again\n", path.c_str());
      }
    });
    cache.StartJournal(std::move(journal), options.write_through, kCheckpointThreads);
    if (options.write_through) sync_text += ", write-through";
    if (!recovered.unplaced.empty()) {
      // Served from memory until a checkpoint places them; the journal keeps them meanwhile.
      cache.LoadPending(recovered.unplaced);
      std::fprintf(stderr,
                   "Journal: %zu writes wait for room in their record files (%s); they are "
                   "served and placed once there is room\n",
                   recovered.unplaced.size(), recovered.unplaced_error.c_str());
    }
  } else {
    std::fprintf(stderr,
                 "Warning: no journal can be made in %s (%s): writes go straight to the record "
                 "files\n",
                 options.data_dir.c_str(), std::strerror(errno));
    sync_text = "sync off";
  }
  return sync_text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const kv::CommandLine command_line = kv::ParseCommandLine(args);
  switch (command_line.action) {
    case kv::CommandLine::Action::kBad:
      std::fprintf(stderr, "server: %s\n%.*s\n", command_line.error.c_str(),
                   static_cast<int>(kv::kUsage.size()), kv::kUsage.data());
      return kStartupFailure;
    case kv::CommandLine::Action::kHelp:
      std::fwrite(kv::kHelp.data(), 1, kv::kHelp.size(), stdout);
      return 0;
    case kv::CommandLine::Action::kVersion:
      std::printf("%.*s\n", static_cast<int>(kv::kVersion.size()), kv::kVersion.data());
      return 0;
    case kv::CommandLine::Action::kServe:
      break;
  }
  const kv::ServerOptions& options = command_line.options;
  // What the store and the file helpers report goes to standard error, from here alone.
  kv::SetFailureSink(kv::PrintFailure);
  const int sets = options.sets;
  const int nway = options.nway;
  const long long threads = options.threads;

  if (sets < 1 || nway < 1) {
    return StartupFailure("Invalid arguments: sets and nway must be at least 1");
  }
  if (threads < 0 || threads > kMaxThreads) {
    return StartupFailure("Invalid arguments: threads must be between 0 and 1024");
  }
  if (options.data_dir_given) {
    if (const std::optional<std::string> problem = NamedDirectoryProblem(options.data_dir)) {
      return StartupFailure(*problem);
    }
  }
  std::unique_ptr<kv::TlsContext> tls;
  if (!options.tls_certificate.empty()) {
    std::string error;
    tls = kv::TlsContext::ForServer(options.tls_certificate, options.tls_key, options.tls_client_ca,
                                    &error);
    if (!tls) return StartupFailure(error);
  }
  // Before any thread starts (the workers, the store's closer), so that every thread keeps
  // them blocked and the loop alone takes them.
  if (const int error = kv::BlockStopSignals(); error != 0) {
    std::fprintf(stderr, "pthread_sigmask() failed: %s\n", std::strerror(error));
    return kStartupFailure;
  }
  // A send to a peer that has gone must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<kv::ThreadPool> pool = kv::tpool_create(static_cast<std::size_t>(threads));
  if (!pool) return StartupFailure("Could not start the worker threads");
  const auto max_connections = static_cast<std::size_t>(options.max_connections);
  const DescriptorPlan plan = PlanDescriptors(sets, pool->thread_count(), max_connections);
  // A geometry that could never be held is refused before anything of it is allocated.
  const std::optional<std::uint64_t> cache_bytes = CacheThatFits(options, plan.kept_open);
  if (!cache_bytes) return kStartupFailure;
  // Named now, opened once its lock is taken below: every file is reached through it.
  kv::Directory data_dir(options.data_dir);
  std::unique_ptr<kv::Cache> cache = kv::Cache::cacheInit(sets, nway, data_dir, plan.kept_open);
  if (!cache) return StartupFailure("Could not allocate the cache");
  // Each job of a connection begins a batch (Connection::AnswerWaiting): a record file changed
  // by another program is seen by the requests that arrive after the change.
  cache->SetFileCheck(kv::FileCheck::kEveryBatch);
  // The batch of a set's writes that came while the batch before was made goes to a worker.
  cache->SetDeferral([workers = pool.get()](std::function<void()> job) {
    return workers->tpool_add_work(std::move(job));
  });

  kv::Console console(options.quiet ? nullptr : stdout, stderr);
  kv::UniqueFd listener = kv::OpenListener(options.port, console, options.bind_address);
  if (!listener.valid()) return kStartupFailure;

  kv::LoopSettings settings;
  settings.max_entries = plan.connections + 1;
  settings.idle_timeout_ms = options.idle_timeout_ms;
  settings.allow = options.allow;
  settings.tls = tls.get();
  kv::ConnectionLoop loop(listener.get(), *pool, *cache, console, settings);
  if (const int error = loop.setup_error(); error != 0) {
    console.Error("eventfd() failed", error);
    console.Flush();
    return kStartupFailure;
  }
  kv::StopSignals stop_signals;
  if (!stop_signals.valid()) {
    console.Error("signalfd() failed", stop_signals.error());
    return kStartupFailure;
  }
  loop.WatchStopSignals(stop_signals);

  // The lock comes before anything reads or writes a record file, and after the failures that
  // start-up always had, which keep their order: a second server on a busy port still says
  // "bind() failed".
  const std::optional<kv::DirectoryHold> hold = HoldDirectory(options, data_dir, console);
  if (!hold) return kStartupFailure;

  // The metrics endpoint serves from here on, so that /health tells of the journal's replay.
  kv::Metrics metrics({.server = &loop.counters(),
                       .cache = cache.get(),
                       .listener = listener.get(),
                       .max_connections = plan.connections},
                      kv::VersionNumber(kv::kVersion));
  std::unique_ptr<kv::MetricsEndpoint> metrics_endpoint;
  if (options.metrics) {
    metrics_endpoint = kv::MetricsEndpoint::Start(options.metrics->address, options.metrics->port,
                                                  metrics, console);
    if (!metrics_endpoint) return kStartupFailure;
    std::fprintf(stderr, "Metrics on %s\n", metrics_endpoint->bound().c_str());
    std::fflush(stderr);
  }

  metrics.SetHealth(kv::Health::kReplaying);
  std::string sync_text = "sync off";
  if (*hold == kv::DirectoryHold::kHeld) {
    std::optional<std::string> started = StartStore(options, data_dir, *cache);
    if (!started) return kStartupFailure;
    sync_text = std::move(*started);
    // Record files are looked at again once something has changed them (without a watch, the
    // system's limit of them reached, before every batch's operations on them).
    cache->WatchDataDir();
  }

  if (plan.connections < max_connections) {
    std::fprintf(stderr,
                 "Warning: the open files limit (RLIMIT_NOFILE) is %llu: at most %zu connections "
                 "are served at once\n",
                 static_cast<unsigned long long>(plan.limit), plan.connections);
  }
  const std::optional<std::string> bound = kv::BoundAddress(listener.get());
  if (!bound) {
    console.Error("getsockname() failed", errno);
    return kStartupFailure;
  }
  // Serving from the listening line on: a client that has read it finds /health at 200.
  metrics.SetHealth(kv::Health::kServing);
  const char* tls_text = !tls                            ? ""
                         : options.tls_client_ca.empty() ? ", TLS"
                                                         : ", TLS with client certificates";
  std::fprintf(stderr, "Listening on %s (sets %d, nway %d, threads %zu, data %s, %s, cache %s%s)\n",
               bound->c_str(), sets, nway, pool->thread_count(), options.data_dir.c_str(),
               sync_text.c_str(), FormatBytes(*cache_bytes).c_str(), tls_text);
  std::fflush(stderr);
  {
    // Said while the loop serves, should the directory held be renamed away or replaced.
    const kv::DirectoryWatch watch(data_dir);
    loop.Run();
  }
  metrics.SetHealth(kv::Health::kStopping);

  pool->tpool_wait();
  pool->tpool_destroy();
  loop.CloseAll();
  metrics.ForgetListener();
  listener.reset();
  if (cache->journaled()) {
    const kv::JournalStop stopped = cache->StopJournal();
    if (!stopped.clean) {
      std::fprintf(stderr,
                   "Journal kept: %s; %zu writes stay in the journal and are replayed at the next "
                   "start\n",
                   stopped.error.c_str(), stopped.writes);
    }
  }
  cache->toXML(data_dir, "CacheXML.xml");
  return 0;
}
