// The server's metrics page: what the layers count, gathered through their read-only
// accessors and written in the Prometheus text exposition format (version 0.0.4), and the
// health state that /health answers with. server/metrics_endpoint.h serves both over HTTP.
//
// The page, family by family (each "# HELP", then "# TYPE", then its samples):
//   kv_build_info{version}                     gauge 1: the version --version prints
//   kv_health{state}                           gauge: 1 for the state the server is in
//   kv_uptime_seconds                          gauge
//   kv_requests_total{type,status}             counter: answers by request type and status
//   kv_request_duration_seconds{type}          histogram: worker takes it up -> answer ready
//   kv_connections_open, _accepted_total, _limit, kv_connection_limit_reached_total,
//   kv_connections_waiting                     the listen backlog, read from the kernel
//   kv_received_bytes_total, kv_sent_bytes_total
//   kv_cache_hits_total, _misses_total, _evictions_total
//   kv_set_record_keys{set}, kv_set_record_file_bytes{set}   the first kMaxSetsShown sets
//   kv_record_keys, kv_record_file_bytes, kv_record_files_read   over every set
//   kv_kept_value_bytes                        values the record files' indexes keep
//   kv_storage_errors_total{kind}              read, write, checkpoint, journal, flush
//   kv_open_descriptors, kv_resident_memory_bytes
//   kv_journal_bytes, kv_journal_segments, kv_journal_appends_total,
//   kv_journal_appended_bytes_total
//   kv_checkpoint_pending_bytes, kv_checkpoint_pending_writes,
//   kv_checkpoint_oldest_lag_seconds, kv_checkpoints_total
//   kv_flushes_total{kind}                     file (fdatasync), directory (fsync)
// So the page stays bounded: about 200 lines plus 2 per set shown, 330 at most, whatever the
// geometry.
//
// Render reads atomics, and the KV listening socket's backlog under a mutex of its own that
// only the stop takes (ForgetListener): it takes no lock that a request takes, and may run on
// any thread at any time while the sources live.
#ifndef KV_SERVER_METRICS_H_
#define KV_SERVER_METRICS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cache/cache.h"
#include "server/server_counters.h"

namespace kv {

// Where the server is in its life, for /health: 503 but while kServing.
enum class Health { kStarting, kReplaying, kServing, kStopping };
std::string_view HealthName(Health health);

// Writes families in the exposition format. Not thread-safe.
class ExpositionWriter {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // Starts a family: its HELP and TYPE lines. `type` is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample line; label values are escaped (backslash, double quote, line feed).
  void Sample(std::string_view name, Labels labels, std::uint64_t value);
  void Sample(std::string_view name, Labels labels, double value);
  // A whole histogram's samples: cumulative buckets up to +Inf, _sum (seconds) and _count,
  // each with `labels` before le.
  void Histogram(std::string_view name, Labels labels, const LatencyHistogram::Reading& reading);

  const std::string& text() const { return text_; }

 private:
  void Start(std::string_view name, Labels labels, std::string_view extra_label = {},
             std::string_view extra_value = {});
  std::string text_;
};

// What the page is made of; each must outlive the Metrics.
struct MetricsSources {
  const ServerCounters* server = nullptr;
  const Cache* cache = nullptr;
  int listener = -1;  // the KV listening socket, for its backlog (see ForgetListener); -1: none
  std::size_t max_connections = 0;
};

// Thread-safe.
class Metrics {
 public:
  // Sets shown one by one; the totals always cover every set.
  static constexpr int kMaxSetsShown = 64;

  Metrics(MetricsSources sources, std::string_view version);

  void SetHealth(Health health) { health_.store(health, std::memory_order_release); }
  Health health() const { return health_.load(std::memory_order_acquire); }

  // The whole page.
  std::string Render() const EXCLUDES(listener_mutex_);

  // From now on the page reads nothing of the listening socket, which the caller may then
  // close.
  void ForgetListener() EXCLUDES(listener_mutex_);

 private:
  const MetricsSources sources_;
  mutable Mutex listener_mutex_;  // taken by Render and ForgetListener alone
  int listener_ GUARDED_BY(listener_mutex_);
  const std::string version_;
  const std::chrono::steady_clock::time_point started_;
  std::atomic<Health> health_{Health::kStarting};
};

// The version text of a "--version" line: what follows its last space ("1.0" of
// "server (kvstore) 1.0").
std::string_view VersionNumber(std::string_view version_line);

}  // namespace kv

#endif  // KV_SERVER_METRICS_H_
