// kvbench's command line: what one benchmark run does, read from argv and checked.
#ifndef KV_BENCH_KVBENCH_OPTIONS_H_
#define KV_BENCH_KVBENCH_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/kvclient.h"
#include "client/tls_options.h"

namespace kv::bench {

// The language spoken to the server.
enum class Protocol {
  kKv,    // KVMessage texts, answered by the store's server
  kResp,  // SET and GET in RESP, answered by a Redis-compatible server
  kEcho,  // KVMessage texts, each answered with itself
};
std::string_view ProtocolName(Protocol protocol);

enum class OutputFormat { kText, kCsv, kJson };

// The most keys --servers splits (-k at most this, or 0): the split is a table of every key.
inline constexpr std::uint64_t kMaxSplitKeys = 10'000'000;

struct Options {
  std::string host = "127.0.0.1";  // an IPv4 address or a name that resolves to one
  std::uint16_t port = 8080;
  // --servers: several independent servers, each holding the keys that PlaceKey gives it over
  // their names; connection i goes to servers[i % servers.size()]. Empty: host and port alone.
  // Every name is "host:port" with the port in plain decimal, so that it is the name other
  // clients of the same servers place keys by.
  std::vector<client::Server> servers;
  std::size_t connections = 50;
  std::uint64_t requests = 100000;  // measured requests, over all connections
  std::size_t value_bytes = 16;
  std::uint64_t key_space = 10000;  // 0: every put takes a key not used before
  std::uint32_t put_weight = 1;     // -r put:get[:del]
  std::uint32_t get_weight = 1;
  std::uint32_t del_weight = 0;  // each delete is followed on its connection by a put of its key
  bool one_length = false;       // every key has the same length, so one set holds them all
  std::size_t pipeline = 1;      // requests in flight on each connection
  std::size_t threads = 0;       // at most `connections`; never 0 once parsed
  bool prefill = false;
  Protocol protocol = Protocol::kKv;
  // --tls, --tls-ca, --tls-cert, --tls-key, as every client program reads them: TLS is spoken
  // when tls.wanted(). Each server's certificate must name the host the connection was made
  // to, as given (-h, or the host of its --servers name).
  client::TlsOptions tls;
  OutputFormat format = OutputFormat::kText;
  std::optional<std::uint64_t> seed;  // none: a fresh one per run
  bool quiet = false;
};

struct ParseResult {
  enum class Status { kRun, kHelp, kInvalid };
  Status status = Status::kRun;
  Options options;    // complete and consistent when kRun
  std::string error;  // what is wrong, when kInvalid
};

// Reads the arguments that follow the program name. `cores` sets the default thread count,
// min(connections, cores).
ParseResult ParseOptions(std::span<const char* const> args, unsigned cores);

// The usage text, ending in a line feed.
std::string Usage();

}  // namespace kv::bench

#endif  // KV_BENCH_KVBENCH_OPTIONS_H_
