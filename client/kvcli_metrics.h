// kvcli's stats: the text of a server's metrics endpoint, fetched with an HTTP GET (libcurl).
#ifndef KV_CLIENT_KVCLI_METRICS_H_
#define KV_CLIENT_KVCLI_METRICS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::cli {

// The most bytes of an answer taken; a longer one is an error.
inline constexpr std::size_t kMaxMetricsBytes = 16 * 1024 * 1024;

struct MetricsText {
  bool ok = false;
  std::string text;   // when ok: the body of the answer, as sent
  std::string error;  // when not ok: what failed, naming the URL ("could not read
                      // http://127.0.0.1:9100/metrics: Couldn't connect to server")
};

// GETs `url` (http or https only; no other scheme is tried), waiting at most 2 s to connect
// and 5 s in all. An answer with an HTTP status of 400 or more is an error. Must not run
// while other threads use libcurl.
MetricsText FetchMetrics(std::string_view url);

}  // namespace kv::cli

#endif  // KV_CLIENT_KVCLI_METRICS_H_
