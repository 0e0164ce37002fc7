// Metrics page: the exposition format's writer and the gathering of every family.
#include "server/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <optional>

#include "base/file.h"

namespace kv {
namespace {

// Turns counters, histograms and process facts into one text page. Render walks a fixed order of
// families, and for each one ExpositionWriter appends a HELP and TYPE header and then samples to a
// single growing string. Small helpers escape text, format numbers and ask /proc or the kernel for
// what no counter holds; they return none on failure, which the page shows as 0. A null source
// also gives zeros, or no per-set samples, instead of an error. The listening descriptor is the
// one input that can be withdrawn, so a mutex guards it, while the health state is atomic.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// The longest 64-bit value has 20 digits, so the buffer cannot run out and the error code needs no
// check. to_chars writes no terminator, hence the append up to end.ptr.
void AppendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end.ptr);
}

// Without a precision, to_chars gives the shortest text that reads back as the same double, at
// most 24 characters: 0.000008 becomes "8e-06". It also ignores the locale, so the decimal point
// stays a point.
void AppendNumber(std::string& out, double value) {
  char digits[32];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end.ptr);
}

// Dividing as double keeps the fraction: 5000 ns gives 5e-06, where integer division would give 0.
double Seconds(std::chrono::nanoseconds duration) {
  return static_cast<double>(duration.count()) / 1e9;
}

// Descriptors the process has open, not counting the one that lists them; none if /proc
// cannot tell.
std::optional<std::uint64_t> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", since descriptor entries are plain numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The directory stream holds a descriptor of its own, which is listed too: 10 entries mean 9
  // others. The test keeps an empty listing from wrapping below zero.
  return count > 0 ? count - 1 : 0;
}

// Resident memory in bytes, from /proc/self/statm; none if it cannot be read.
std::optional<std::uint64_t> ResidentBytes() {
  const UniqueFd fd(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // The second field stands near the start of the one line, so a short buffer and a single read
  // are enough.
  char text[128];
  const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  const char* const end = text + n;
  const char* p = text;
  std::uint64_t pages = 0;
  // Fields: size, resident, ...
  while (p < end && *p != ' ') ++p;
  // p stops on the space after the first field. For "5000 1200 300" the parse starts at "1200",
  // and with 4096-byte pages the result is 4915200.
  if (p == end) return std::nullopt;
  if (std::from_chars(p + 1, end, pages).ec != std::errc()) return std::nullopt;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // The kernel counts in pages; 4096 stands in only if sysconf gives no usable size.
  return pages * static_cast<std::uint64_t>(page_size > 0 ? page_size : 4096);
}

// Clients waiting in a listening socket's backlog, not yet accepted.
std::optional<std::uint64_t> ListenBacklog(int listener) {
  // A negative descriptor means no listener was given or it has been forgotten, so the kernel is
  // not asked.
  if (listener < 0) return std::nullopt;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  return info.tcpi_unacked;  // of a listening socket: its accept queue
}

// Indexed by the numeric value of Health, so the order must match the enum. A new state needs its
// name here at the same position; Render also takes its list of states from this array.
constexpr std::array<std::string_view, 4> kHealthNames = {"starting", "replaying", "serving",
                                                          "stopping"};

}  // namespace

std::string_view HealthName(Health health) {
  // There is no range check: the value must be one of the enumerators.
  return kHealthNames[static_cast<std::size_t>(health)];
}

std::string_view VersionNumber(std::string_view version_line) {
  const std::size_t space = version_line.rfind(' ');
  // Text without a space is returned whole. The result is a view into the argument and lives no
  // longer than it does.
  return space == std::string_view::npos ? version_line : version_line.substr(space + 1);
}

void ExpositionWriter::Family(std::string_view name, std::string_view type,
                              std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  // In HELP text the format escapes only backslash and line feed, so double quotes stay as they
  // are. Name and type are appended unescaped and must already be valid.
  AppendEscaped(text_, help, /*quote=*/false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

// Writes a sample line up to and including the space before the value; the caller must append the
// number and the line feed. The extra label lets Histogram add le after the caller's labels
// without building a new list, as in name{type="get",le="8e-06"} followed by a space.
void ExpositionWriter::Start(std::string_view name, Labels labels, std::string_view extra_label,
                             std::string_view extra_value) {
  text_ += name;
  // With no labels at all the braces are left out.
  if (labels.size() == 0 && extra_label.empty()) {
    text_ += ' ';
    return;
  }
  // The first label is preceded by the opening brace and later ones by a comma, because the lambda
  // changes the separator after its first use.
  char separator = '{';
  auto label = [&](std::string_view key, std::string_view value) {
    text_ += separator;
    separator = ',';
    text_ += key;
    text_ += "=\"";
    AppendEscaped(text_, value, /*quote=*/true);
    text_ += '"';
  };
  for (const auto& [key, value] : labels) label(key, value);
  if (!extra_label.empty()) label(extra_label, extra_value);
  text_ += "} ";
}

void ExpositionWriter::Sample(std::string_view name, Labels labels, std::uint64_t value) {
  Start(name, labels);
  AppendNumber(text_, value);
  text_ += '\n';
}

void ExpositionWriter::Sample(std::string_view name, Labels labels, double value) {
  Start(name, labels);
  AppendNumber(text_, value);
  text_ += '\n';
}

// A reading holds separate counts per bucket, while the format wants each bucket to include the
// smaller ones, so a running total is written. Readings of 5 us, 100 us and 3 s show 1 at le
// 8e-06, 2 at le 0.000128 and 3 at +Inf.
void ExpositionWriter::Histogram(std::string_view name, Labels labels,
                                 const LatencyHistogram::Reading& reading) {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  // There is one bucket more than there are bounds; the last, at index kBounds, collects what
  // exceeds every bound and keeps the label "+Inf".
  for (std::size_t i = 0; i <= LatencyHistogram::kBounds; ++i) {
    cumulative += reading.buckets[i];
    std::string bound = "+Inf";
    if (i < LatencyHistogram::kBounds) {
      // AppendNumber only appends, so the preset "+Inf" has to go first.
      bound.clear();
      AppendNumber(bound, Seconds(LatencyHistogram::UpperBound(i)));
    }
    Start(bucket, labels, "le", bound);
    AppendNumber(text_, cumulative);
    text_ += '\n';
  }
  Start(std::string(name) + "_sum", labels);
  AppendNumber(text_, static_cast<double>(reading.sum_ns) / 1e9);
  text_ += '\n';
  Start(std::string(name) + "_count", labels);
  // The count is the final running total, not a figure read separately, so it equals the +Inf
  // bucket even if requests are timed while the page is made.
  AppendNumber(text_, cumulative);
  text_ += '\n';
}

// The listener is copied out of the const sources because ForgetListener has to change it. The
// version is copied into a string, so the caller's view need not outlive the call. Uptime counts
// from here.
Metrics::Metrics(MetricsSources sources, std::string_view version)
    : sources_(sources),
      listener_(sources.listener),
      version_(version),
      started_(std::chrono::steady_clock::now()) {}

// Taking the mutex waits for a Render that is querying the socket. Once this returns, no page uses
// the descriptor, so the caller can close it without a later query hitting an unrelated file that
// got the same number. Later pages show 0 clients waiting.
void Metrics::ForgetListener() {
  const MutexLock lock(listener_mutex_);
  listener_ = -1;
}

// The counters are read one after another while the server runs, so figures on one page can differ
// by what happened in between. A value used more than once is therefore read once into a local.
std::string Metrics::Render() const {
  ExpositionWriter out;
  const auto now = std::chrono::steady_clock::now();

  out.Family("kv_build_info", "gauge", "The server's version, as --version prints it.");
  // The explicit type picks the integer overload; a plain 1 would convert equally well to the
  // integer and the double and not compile.
  out.Sample("kv_build_info", {{"version", version_}}, std::uint64_t{1});
  out.Family("kv_health", "gauge",
             "1 for the state the server is in: starting, replaying (the journal), serving, "
             "stopping; /health answers 200 only while serving.");
  // Read once before the loop, so that exactly one state shows 1 even if the health changes
  // meanwhile.
  const Health state = health();
  for (std::size_t i = 0; i < kHealthNames.size(); ++i) {
    out.Sample("kv_health", {{"state", kHealthNames[i]}},
               std::uint64_t{static_cast<std::size_t>(state) == i});
  }
  out.Family("kv_uptime_seconds", "gauge", "Seconds since the server started.");
  out.Sample("kv_uptime_seconds", {}, Seconds(now - started_));

  // Requests and connections.
  const ServerCounters* server = sources_.server;
  out.Family("kv_requests_total", "counter", "Requests answered, by type and answer status.");
  // Tallied over all request types in the loop below and shown further down as the read and write
  // kinds of kv_storage_errors_total, so both families agree within a page.
  std::uint64_t read_errors = 0;
  std::uint64_t write_errors = 0;
  for (std::size_t t = 0; t < kRequestTypes; ++t) {
    for (std::size_t s = 0; s < kAnswerStatuses; ++s) {
      const std::uint64_t n =
          server ? server->answered(RequestType(t), AnswerStatus(s)) : std::uint64_t{0};
      if (AnswerStatus(s) == AnswerStatus::kReadError) read_errors += n;
      if (AnswerStatus(s) == AnswerStatus::kWriteError) write_errors += n;
      // Combinations that never occurred are written as 0 too, so the set of series stays the same
      // from the first page on.
      out.Sample("kv_requests_total",
                 {{"type", kRequestTypeNames[t]}, {"status", kAnswerStatusNames[s]}}, n);
    }
  }
  out.Family("kv_request_duration_seconds", "histogram",
             "Seconds from a worker taking a request up to its answer being ready to send, by "
             "type.");
  // The index serves both the latency array and the type names, so the timed types must come first
  // among the request types.
  for (std::size_t t = 0; t < kTimedTypes; ++t) {
    out.Histogram("kv_request_duration_seconds", {{"type", kRequestTypeNames[t]}},
                  server ? server->latency[t].Read() : LatencyHistogram::Reading{});
  }
  const std::uint64_t accepted = server ? server->accepted.value() : 0;
  const std::uint64_t closed = server ? server->closed.value() : 0;
  out.Family("kv_connections_open", "gauge", "Client connections open now.");
  // The two counters are loaded separately, so closed may already include a connection that
  // accepted missed. With 5 accepted and 6 closed the page shows 0 instead of wrapping to a huge
  // number.
  out.Sample("kv_connections_open", {}, accepted > closed ? accepted - closed : 0);
  out.Family("kv_connections_accepted_total", "counter", "Client connections accepted.");
  out.Sample("kv_connections_accepted_total", {}, accepted);
  out.Family("kv_connections_limit", "gauge", "Connections served at once at most.");
  out.Sample("kv_connections_limit", {}, std::uint64_t{sources_.max_connections});
  out.Family("kv_connection_limit_reached_total", "counter",
             "Times the connections reached the limit, so that new clients waited.");
  out.Sample("kv_connection_limit_reached_total", {},
             server ? server->limit_reached.value() : std::uint64_t{0});
  out.Family("kv_connections_waiting", "gauge",
             "Clients waiting in the listen backlog, not yet accepted.");
  std::optional<std::uint64_t> waiting;
  {
    // Held across the getsockopt call, not just the copy of the descriptor; otherwise the socket
    // could be closed between the two.
    const MutexLock lock(listener_mutex_);
    waiting = ListenBacklog(listener_);
  }
  out.Sample("kv_connections_waiting", {}, waiting.value_or(0));
  out.Family("kv_received_bytes_total", "counter", "Bytes received from clients.");
  out.Sample("kv_received_bytes_total", {},
             server ? server->bytes_received.value() : std::uint64_t{0});
  out.Family("kv_sent_bytes_total", "counter", "Bytes of answers sent to clients.");
  out.Sample("kv_sent_bytes_total", {}, server ? server->bytes_sent.value() : std::uint64_t{0});

  // The cache and the record files.
  const Cache* cache = sources_.cache;
  // Null when there is no cache, so later lines test this one pointer.
  const CacheCounters* counted = cache ? &cache->counters() : nullptr;
  auto lookups = [counted](CacheCounters::Lookup which) {
    return counted ? counted->lookups.value(which) : std::uint64_t{0};
  };
  out.Family("kv_cache_hits_total", "counter", "Gets answered from a cache entry.");
  out.Sample("kv_cache_hits_total", {}, lookups(CacheCounters::kHit));
  out.Family("kv_cache_misses_total", "counter",
             "Gets answered from a pending write or the record file.");
  out.Sample("kv_cache_misses_total", {}, lookups(CacheCounters::kMiss));
  out.Family("kv_cache_evictions_total", "counter",
             "Pairs placed in a cache entry that held another key.");
  out.Sample("kv_cache_evictions_total", {}, lookups(CacheCounters::kEviction));

  // Without a cache this is 0, so the per-set loops below do not run and never touch the null
  // pointer. With 1000 sets 64 are shown, with 4 all 4.
  const int sets = cache ? cache->sets() : 0;
  const int shown = std::min(sets, kMaxSetsShown);
  out.Family("kv_set_record_keys", "gauge",
             "Keys in the record file of each of the first 64 sets, as the server last read or "
             "wrote it.");
  for (int set = 0; set < shown; ++set) {
    // Labels are views, so the digits need a string that lives until Sample has copied them.
    const std::string name = std::to_string(set);
    out.Sample("kv_set_record_keys", {{"set", name}}, cache->store().Shown(set).keys);
  }
  out.Family("kv_set_record_file_bytes", "gauge",
             "Bytes of the record file of each of the first 64 sets.");
  for (int set = 0; set < shown; ++set) {
    const std::string name = std::to_string(set);
    out.Sample("kv_set_record_file_bytes", {{"set", name}}, cache->store().Shown(set).bytes);
  }
  // Fetched once, so keys, bytes and sets known come from the same call.
  const RecordStore::FilesShown total =
      cache ? cache->store().ShownTotal() : RecordStore::FilesShown{};
  out.Family("kv_record_keys", "gauge", "Keys in every record file the server has read.");
  out.Sample("kv_record_keys", {}, total.keys);
  out.Family("kv_record_file_bytes", "gauge", "Bytes of every record file the server has read.");
  out.Sample("kv_record_file_bytes", {}, total.bytes);
  out.Family("kv_record_files_read", "gauge",
             "Sets whose record file the server has read since it started (the others are not "
             "counted above).");
  out.Sample("kv_record_files_read", {}, total.sets_known);
  out.Family("kv_kept_value_bytes", "gauge",
             "Bytes of values the record files' indexes keep in memory.");
  out.Sample("kv_kept_value_bytes", {},
             std::uint64_t{cache ? cache->store().kept_bytes() : std::size_t{0}});

  // Failures.
  const Journal* journal = cache ? cache->shown_journal() : nullptr;
  // Obtained from a function instead of the sources, so flushes are shown even when every source
  // is null.
  const FlushCounts& flushes = Flushes();
  out.Family("kv_storage_errors_total", "counter",
             "Storage failures by kind: read and write (answered with a storage error), "
             "checkpoint (tried again later), journal (a batch not journaled), flush.");
  out.Sample("kv_storage_errors_total", {{"kind", "read"}}, read_errors);
  out.Sample("kv_storage_errors_total", {{"kind", "write"}}, write_errors);
  out.Sample("kv_storage_errors_total", {{"kind", "checkpoint"}},
             counted ? counted->checkpoint_failures.value() : std::uint64_t{0});
  out.Sample("kv_storage_errors_total", {{"kind", "journal"}},
             journal ? journal->counters().append_failures.value() : std::uint64_t{0});
  out.Sample("kv_storage_errors_total", {{"kind", "flush"}}, flushes.failures.value());

  // The process.
  out.Family("kv_open_descriptors", "gauge", "Descriptors the server has open.");
  out.Sample("kv_open_descriptors", {}, OpenDescriptors().value_or(0));
  out.Family("kv_resident_memory_bytes", "gauge", "Resident memory of the server.");
  out.Sample("kv_resident_memory_bytes", {}, ResidentBytes().value_or(0));

  // The journal and the checkpoints behind it.
  out.Family("kv_journal_bytes", "gauge", "Bytes of the journal's segments.");
  out.Sample("kv_journal_bytes", {},
             journal ? static_cast<std::uint64_t>(journal->counters().bytes.value())
                     : std::uint64_t{0});
  out.Family("kv_journal_segments", "gauge", "Segments of the journal.");
  out.Sample("kv_journal_segments", {},
             std::uint64_t{journal ? journal->segments() : std::size_t{0}});
  out.Family("kv_journal_appends_total", "counter", "Batches of writes appended to the journal.");
  out.Sample("kv_journal_appends_total", {},
             journal ? journal->counters().appends.value() : std::uint64_t{0});
  out.Family("kv_journal_appended_bytes_total", "counter",
             "Bytes appended to the journal (writes and checkpoint marks).");
  out.Sample("kv_journal_appended_bytes_total", {},
             journal ? journal->counters().appended_bytes.value() : std::uint64_t{0});
  out.Family("kv_checkpoint_pending_bytes", "gauge",
             "Bytes of journaled writes that no record file holds yet.");
  out.Sample("kv_checkpoint_pending_bytes", {},
             std::uint64_t{cache ? cache->pending_bytes() : std::size_t{0}});
  // The gauge is signed and is clamped at 0 when written; a passing -1 would otherwise turn into
  // 18446744073709551615.
  const std::int64_t pending = counted ? counted->pending_writes.value() : 0;
  out.Family("kv_checkpoint_pending_writes", "gauge",
             "Journaled writes that no record file holds yet (one per key and generation).");
  out.Sample("kv_checkpoint_pending_writes", {}, static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                     pending, 0)));
  const std::int64_t since_ns = counted ? counted->oldest_pending_since_ns.value() : 0;
  double lag = 0;
  // Zero stands for nothing pending. Without this test the lag would be the whole time since the
  // clock's epoch.
  if (since_ns != 0) {
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // The stored time must come from the same steady clock. It is read after now was taken, so it
    // can be the later of the two, which counts as no lag. From 2000000000 to 5500000000 the lag
    // is 3.5 seconds.
    lag = now_ns > since_ns ? static_cast<double>(now_ns - since_ns) / 1e9 : 0.0;
  }
  out.Family("kv_checkpoint_oldest_lag_seconds", "gauge",
             "How long the oldest write no record file holds yet has waited, at most; 0 when "
             "none waits.");
  out.Sample("kv_checkpoint_oldest_lag_seconds", {}, lag);
  out.Family("kv_checkpoints_total", "counter",
             "Checkpoints that brought a set's record file up to its journaled writes.");
  out.Sample("kv_checkpoints_total", {},
             counted ? counted->checkpoints.value() : std::uint64_t{0});
  out.Family("kv_flushes_total", "counter",
             "Flushes to the disk: file (fdatasync of a record file or journal segment), "
             "directory (fsync of the data directory).");
  out.Sample("kv_flushes_total", {{"kind", "file"}}, flushes.files.value());
  out.Sample("kv_flushes_total", {{"kind", "directory"}}, flushes.directories.value());
  return out.text();
}

}  // namespace kv
