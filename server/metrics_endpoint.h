// The metrics endpoint: an HTTP server of its own (libmicrohttpd) beside the KV port, on the
// address --metrics names. It answers
//   GET /metrics   200, the page of server/metrics.h ("text/plain; version=0.0.4")
//   GET /health    200 "serving" while the server serves; 503 and the state ("starting",
//                  "replaying", "stopping") otherwise
//   GET elsewhere  404;  any other method  405 (with "Allow: GET")
//
// It runs on one thread of the library's own, which waits on epoll, so the KV connection loop
// and the workers never wait for it, and it takes none of their locks (Metrics::Render reads
// atomics). A slow or hostile HTTP client is bounded: at most kMaxConnections connections at
// once (kMaxPerAddress from one address), each dropped after kIdleSeconds without progress,
// each holding at most kConnectionMemory bytes of request; a request that does not fit is
// answered with an error by the library and closed.
#ifndef KV_SERVER_METRICS_ENDPOINT_H_
#define KV_SERVER_METRICS_ENDPOINT_H_

#include <netinet/in.h>

#include <cstddef>
#include <memory>
#include <string>

#include "base/file.h"
#include "server/console.h"
#include "server/metrics.h"

struct MHD_Daemon;

namespace kv {

class MetricsEndpoint {
  struct StartTag;  // lets Start alone construct an endpoint

 public:
  static constexpr unsigned kMaxConnections = 16;
  static constexpr unsigned kMaxPerAddress = 8;
  static constexpr unsigned kIdleSeconds = 5;
  static constexpr std::size_t kConnectionMemory = 32 * 1024;

  // Listens on `address`:`port` (0: a port the system picks; server/listener.h) and serves
  // `metrics`, which must outlive the endpoint. Null on failure, once `console` has said what
  // failed ("bind() failed: Address already in use", or that the library could not start).
  static std::unique_ptr<MetricsEndpoint> Start(in_addr address, int port, const Metrics& metrics,
                                                Console& console);

  MetricsEndpoint(StartTag, UniqueFd listener, std::string bound);  // see Start
  // "a.b.c.d:port" as bound.
  const std::string& bound() const { return bound_; }

  // Stops serving: closes the listening socket and every connection, and ends the thread.
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

 private:
  struct StopDaemon {
    void operator()(MHD_Daemon* daemon) const;
  };
  struct StartTag {
    explicit StartTag() = default;
  };

  // The daemon is stopped before the socket it was given closes.
  UniqueFd listener_;
  std::string bound_;
  std::unique_ptr<MHD_Daemon, StopDaemon> daemon_;
};

}  // namespace kv

#endif  // KV_SERVER_METRICS_ENDPOINT_H_
