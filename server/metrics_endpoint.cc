// Metrics endpoint: libmicrohttpd's daemon over the server's own listening socket.
#include "server/metrics_endpoint.h"

#include <microhttpd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/listener.h"

namespace kv {
namespace {

// Serves the metrics page and the health state over HTTP through a libmicrohttpd daemon. Start
// opens the socket, records its bound address, builds the endpoint around it and then hands the
// descriptor to the daemon. From then on the library's thread calls OnRequest, which picks a reply
// by method and path and sends it through Answer. The endpoint owns both socket and daemon, and
// stopping must leave the socket for the endpoint to close.
constexpr std::string_view kPageType = "text/plain; version=0.0.4; charset=utf-8";

MHD_Result Answer(MHD_Connection* connection, unsigned status, std::string_view body,
                  std::string_view type = "text/plain; charset=utf-8",
                  const char* allow = nullptr) {
  // The library copies the body, because callers pass temporaries such as the rendered page, which
  // are gone once this returns.
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  // The library wants a terminated string, which a view does not promise.
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(type).c_str());
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);  // the connection holds its own reference
  return queued;
}

// The library's request callback, on its thread: answers each request at its first call,
// before any body is read.
MHD_Result OnRequest(void* context, MHD_Connection* connection, const char* url,
                     const char* method, const char* /*version*/, const char* /*upload_data*/,
                     size_t* /*upload_data_size*/, void** /*request_state*/) {
  const Metrics& metrics = *static_cast<const Metrics*>(context);
  // The method is tested before the path, so a HEAD or POST gets 405 even for an unknown path.
  if (std::string_view(method) != MHD_HTTP_METHOD_GET) {
    return Answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET is served\n",
                  "text/plain; charset=utf-8", MHD_HTTP_METHOD_GET);
  }
  const std::string_view path(url);
  if (path == "/metrics") return Answer(connection, MHD_HTTP_OK, metrics.Render(), kPageType);
  if (path == "/health") {
    // Read once, so that the body and the status code describe the same state.
    const Health health = metrics.health();
    const std::string body = std::string(HealthName(health)) + "\n";
    return Answer(connection,
                  health == Health::kServing ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE, body);
  }
  return Answer(connection, MHD_HTTP_NOT_FOUND, "not found: /metrics and /health are served\n");
}

}  // namespace

void MetricsEndpoint::StopDaemon::operator()(MHD_Daemon* daemon) const {
  // Quiesced first, so that the library leaves the listening socket to its owner.
  MHD_quiesce_daemon(daemon);
  MHD_stop_daemon(daemon);
}

MetricsEndpoint::MetricsEndpoint(StartTag, UniqueFd listener, std::string bound)
    : listener_(std::move(listener)), bound_(std::move(bound)) {}

MetricsEndpoint::~MetricsEndpoint() = default;

std::unique_ptr<MetricsEndpoint> MetricsEndpoint::Start(in_addr address, int port,
                                                        const Metrics& metrics,
                                                        Console& console) {
  UniqueFd listener = OpenListener(port, console, address);
  if (!listener.valid()) return nullptr;
  const std::optional<std::string> bound = BoundAddress(listener.get());
  if (!bound) {
    console.Error("getsockname() failed", errno);
    return nullptr;
  }
  // The endpoint takes the socket before the daemon starts, so every later failure closes it
  // through the destructor.
  auto endpoint = std::make_unique<MetricsEndpoint>(StartTag{}, std::move(listener), *bound);
  // The options are variadic and are not converted, so each value must have exactly the type the
  // library reads: unsigned for the limits and the timeout, size_t for the memory. The port is 0
  // because the listening socket is given. OnRequest turns the context back into a const pointer.
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC, 0, nullptr, nullptr,
      &OnRequest, const_cast<Metrics*>(&metrics),
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(endpoint->listener_.get()),
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxPerAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_END);
  if (daemon == nullptr) {
    console.Error("Could not start the metrics endpoint", errno);
    return nullptr;
  }
  // Until here daemon_ is null, so an early return stops nothing.
  endpoint->daemon_.reset(daemon);
  return endpoint;
}

}  // namespace kv
