// One kvbench thread: drives its share of the connections through one phase of a run with
// non-blocking sockets and one epoll set, keeping up to the pipeline depth of requests in
// flight on each connection, and checks and times every response.
//
// With TLS every connection finishes its handshake first (Handshake, before any phase), and
// then every byte goes through its TLS stream: a read takes records for as long as the
// stream holds some, since it may hold records that epoll does not show, and a write that
// the socket does not take whole keeps the rest for the next writable event, as in the
// clear.
//
// The latency of a request runs from the moment its bytes are handed to send() (requests
// written together share that moment) to the arrival of the last byte of its response.
#ifndef KV_BENCH_KVBENCH_DRIVER_H_
#define KV_BENCH_KVBENCH_DRIVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/socket.h"
#include "base/tls.h"
#include "bench/kvbench/histogram.h"
#include "bench/kvbench/options.h"
#include "bench/kvbench/protocol.h"
#include "bench/kvbench/workload.h"

namespace kv::bench {

// What every thread of a run shares; read-only while threads run, but for the registry.
struct Workload {
  const Options* options = nullptr;
  std::uint64_t run_tag = 1;        // names the new keys of -k 0
  bool prefilled = false;           // every key of the key space was put before measuring
  PutRegistry* registry = nullptr;  // null with -k 0 or --prefill, where it tells nothing
  // --servers: the servers' names and, but with -k 0, their keys (none empty); null with one
  // server. Connection i asks the (i mod N)-th server, for its keys only.
  const KeySplit* split = nullptr;
  // --tls: the context every connection's stream is made of; null in the clear.
  const TlsContext* tls = nullptr;
};

enum class Phase {
  kPrefill,   // each connection puts every connections-th key of the key space (with several
              // servers: every k-th key of its server, k the server's connections)
  kMeasured,  // random requests, as many as the thread's budget
};

// What one thread saw in one phase.
struct PhaseResult {
  LatencyHistogram latency;    // nanoseconds, one value per answered request
  std::uint64_t requests = 0;  // answered, or lost with their connection
  // Requests answered wrongly or lost, and one for each connection lost with nothing in flight.
  std::uint64_t errors = 0;
  std::uint64_t misses = 0;          // gets answered "not found" that were allowed to be
  std::vector<std::string> samples;  // descriptions of the first errors
  // requests and errors by server (index in Workload::split->names; one entry with one server)
  std::vector<std::uint64_t> server_requests, server_errors;
  std::chrono::steady_clock::time_point start, end;
};

// The number of errors a thread describes.
inline constexpr std::size_t kErrorSamples = 5;

class Driver {
 public:
  // `sockets` are connected, non-blocking sockets; the first is connection number
  // `first_connection` of the run. `workload` must outlive the driver.
  Driver(const Workload& workload, std::vector<UniqueFd> sockets, std::size_t first_connection,
         std::uint64_t seed);
  // Sends each TLS connection's close_notify, if its socket takes it.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // With workload.tls, makes every connection's stream and finishes its handshake, checking
  // that the server's certificate names the connection's host; without, does nothing.
  // Returns what failed first ("connection 3 to HOST:PORT: TLS handshake: ..."), or nullopt
  // when every connection is ready for Run. Gives up on handshakes that make no progress for
  // 10 s. Call once, before Run.
  std::optional<std::string> Handshake();

  // Runs `phase` until every request is answered or lost. `budget` is the number of
  // measured requests, shared by the driver's connections. Call from one thread at a time.
  PhaseResult Run(Phase phase, std::uint64_t budget);

  // Requests finished so far in the current phase. Thread-safe.
  std::uint64_t progress() const { return progress_.load(std::memory_order_relaxed); }

 private:
  struct InFlight {
    Op op;
    bool must_exist;  // a get of a key known to be stored: a miss is an error
    std::uint64_t key;
    std::chrono::steady_clock::time_point sent;
  };
  struct Request {
    Op op;
    std::uint64_t key;
  };
  struct Connection {
    Connection(UniqueFd socket, std::size_t index, std::uint64_t seed, Protocol protocol)
        : fd(std::move(socket)), index(index), rng(seed), reader(protocol) {}
    UniqueFd fd;
    std::size_t index;       // among all connections of the run
    std::size_t server = 0;  // the index of its server, index mod the number of servers
    std::size_t rank = 0;    // among the connections of its server, index / servers
    std::size_t peers = 1;   // the connections of its server
    Rng rng;
    ResponseReader reader;
    std::deque<InFlight> in_flight;  // oldest first
    std::string output;              // requests not yet sent, from output_sent on
    std::size_t output_sent = 0;
    std::uint64_t sequence = 0;          // requests this connection made of its own series
    std::optional<std::uint64_t> reput;  // the key of a delete, to be put next
    bool writable_wanted = false;        // EPOLLOUT is registered
    std::unique_ptr<TlsStream> tls;      // over fd with TLS (declared after it: ended first)
    bool read_wants_write = false;       // TLS: the last read waits for the socket to be writable
    bool write_wants_read = false;       // TLS: the last write waits for it to be readable
  };

  // The next request of `connection`, if the phase has one left for it.
  std::optional<Request> NextRequest(Connection& connection);
  // Writes requests until the pipeline is full or the phase has none left, then sends.
  void Refill(Connection& connection);
  void Flush(Connection& connection);
  void FlushTls(Connection& connection);
  void Receive(Connection& connection);
  // Take what the socket or the stream holds now and the responses in it; false when the
  // connection failed.
  bool ReadClear(Connection& connection);
  bool ReadTls(Connection& connection);
  void TakeResponses(Connection& connection, std::chrono::steady_clock::time_point arrival);
  // Closes `connection`, counting what it still had in flight as lost.
  void Fail(Connection& connection, const std::string& why);
  // Counts an error, of `connection`'s server when given, and keeps its description if it is
  // one of the first.
  void AddError(std::string description, const Connection* connection = nullptr);
  void WatchWritable(Connection& connection, bool wanted);
  // The host `connection` was made to, and its "host:port".
  const std::string& HostOf(const Connection& connection) const;
  std::string ServerName(const Connection& connection) const;

  const Workload& workload_;
  const Options& options_;
  UniqueFd epoll_;
  std::vector<Connection> connections_;
  Phase phase_ = Phase::kMeasured;
  std::uint64_t budget_ = 0;
  std::uint64_t in_flight_ = 0;  // over all connections
  PhaseResult result_;
  std::string key_, value_;  // scratch
  std::vector<char> receive_buffer_;
  alignas(64) std::atomic<std::uint64_t> progress_{0};
};

}  // namespace kv::bench

#endif  // KV_BENCH_KVBENCH_DRIVER_H_
