// The client library: how a program talks to the store without speaking the message format
// itself.
//
//   kv::client::Client         one blocking connection to one server: Put, Get, Del, and
//                              Pipeline for many requests in flight at once.
//   kv::client::ShardedClient  several independent servers; each key lives on exactly one of
//                              them, chosen by PlaceKey.
//   AppendRequest / ReadAnswer / CheckLocally
//                              the request texts and the judging of answers, for callers that
//                              run their own sockets (kvbench).
//
// A client speaks TLS when its Options carry a context (kv::TlsContext::ForClient, declared in
// base/tls.h and built as the library kvtls); the messages inside the stream are those sent in
// the clear. This header names the context only, so that it needs no TLS headers itself.
//
// Placement is rendezvous (highest random weight) hashing over server names ("host:port", as
// given): a key goes to the server with the highest Score(server, key). Adding a server to N
// moves to it the keys it now wins, about 1/(N+1) of them, and no key moves between two
// servers that stayed; removing one moves only its own keys. The same scheme, bit for bit, is
// in python/kvclient.py, so a key goes to the same server from C++ and from Python:
//   fnv1a64(text)  = FNV-1a, 64 bits: h = 14695981039346656037; for each byte b:
//                    h = (h ^ b) * 1099511628211 (mod 2^64)
//   mix64(z)       = z ^= z >> 30; z *= 0xbf58476d1ce4e5b9; z ^= z >> 27;
//                    z *= 0x94d049bb133111eb; z ^= z >> 31 (mod 2^64)
//   Score(s, key)  = mix64(fnv1a64(s) ^ fnv1a64(key))
// Ties (equal scores) go to the server whose name sorts first bytewise.
//
// Nothing in this library throws; failures are results.
#ifndef KV_CLIENT_KVCLIENT_H_
#define KV_CLIENT_KVCLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {
class TlsContext;
}  // namespace kv

namespace kv::client {

enum class Op : std::uint8_t { kPut, kGet, kDel };

// What became of one request. Every status text the server answers has its own status.
enum class Status : std::uint8_t {
  kSuccess,           // "Success"; for a get: the key was found (value in Result::value)
  kDoesNotExist,      // "Does not exist": a get or delete of a key that is not stored
  kOversizedKey,      // "Oversized key"
  kOversizedValue,    // "Oversized value"
  kInvalidKey,        // "Invalid key"
  kInvalidValue,      // "Invalid value"
  kWriteError,        // "Storage Error: Could not write record"
  kReadError,         // "Storage Error: Could not read record"
  kUnparseable,       // "XML Error: Received unparseable message"
  kUnsendable,        // not sent: the key or value holds bytes the message format cannot carry
                      // (a zero byte, or a marker such as "</Key>" that would cut it)
  kUnexpectedAnswer,  // an answer that is none of the above (kept in Result::detail)
  kNetworkError,      // could not connect, send or receive, timed out, or the server closed;
                      // or, over TLS, the handshake or the stream failed
};

// The server's text for a status that has one; for the others a short description
// ("not sent", "unexpected answer", "network error").
std::string_view StatusText(Status status);

struct Result {
  Status status = Status::kNetworkError;
  std::string value;     // a successful get: the value (possibly empty)
  int error_number = 0;  // kNetworkError: the errno (ETIMEDOUT for a timeout, ECONNRESET for
                         // a close by the server, EPROTO for a failure of TLS itself); 0
                         // when the failure has none (a host name that does not resolve)
  std::string detail;    // kNetworkError: what failed, for a log line ("could not connect
                         // to 127.0.0.1:8080: Connection refused"; "could not create a
                         // socket: ..." when no socket could be made; "TLS handshake with
                         // 127.0.0.1:8080 failed: certificate verify failed (...)");
                         // kUnexpectedAnswer: the answer

  bool ok() const { return status == Status::kSuccess; }
};

// One request of a pipeline. `value` is used by puts only.
struct Request {
  Op op = Op::kGet;
  std::string key;
  std::string value;
};

// Appends the message text of the request to `out`: putreq with key and value (key alone for
// an empty value), getreq or delreq with the key. Pure function.
void AppendRequest(Op op, std::string_view key, std::string_view value, std::string& out);

// Judges `answer`, one whole response message text to a request of `op`. Pure function.
Result ReadAnswer(Op op, std::string_view answer);

// The result the server would certainly give to the request, or kUnsendable, without sending
// it; nothing when only the server can tell. First kUnsendable: a key holding a zero byte,
// "</Key>" or "</KVMessage>" (a put's key also "<Value>" or "</Value>"), or a put's value
// (sent when the key is not empty) holding a zero byte, "</Value>" or "</KVMessage>". Then,
// in the server's order: a key over 256 bytes (kOversizedKey), a put's value over 262144
// bytes (kOversizedValue; a put with an empty key carries no value), a put's key that is
// empty or holds "," or a line feed (kInvalidKey), a put's value with a line feed
// (kInvalidValue). Pure function.
std::optional<Result> CheckLocally(Op op, std::string_view key, std::string_view value);

// A timeout of zero or less waits without a limit of its own (the system's still apply).
struct Options {
  std::chrono::milliseconds connect_timeout{2000};    // per address tried: the TCP connect
                                                      // and, with `tls`, the handshake
  std::chrono::milliseconds operation_timeout{5000};  // per Put/Get/Del, per Pipeline, per
                                                      // Exchange
  // The TLS context to speak with; null: in the clear. With one, Connect completes a TLS
  // handshake and checks that the server's certificate names the host given to Connect (a
  // host name, or an IPv4 address as written); a failure there is kNetworkError with a detail
  // beginning "TLS handshake with". Every request and answer then goes through the stream,
  // with the same timeouts and results as in the clear. Under TLS 1.3 a server's refusal of
  // the client's certificate (or of its lack of one) comes after the client's side of the
  // handshake is done: the first request finds it, as kNetworkError. Shared by every
  // connection made with these options (a ShardedClient's too).
  std::shared_ptr<const TlsContext> tls = nullptr;
};

// One blocking TCP connection to one server. Requests are answered in the order sent.
// After a network error the connection is closed and every later call gives kNetworkError
// until Connect succeeds again. Movable, not copyable. Not thread-safe.
class Client {
 public:
  explicit Client(Options options = {});
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Connects to `host` (an IPv4 address or a host name) on `port`, trying each IPv4 address of
  // the name with a fresh socket (and, with Options::tls, a fresh handshake that must name
  // `host`). Closes any earlier connection first. Returns kSuccess or kNetworkError.
  Result Connect(std::string_view host, std::uint16_t port);
  // True from a successful Connect to the next network error a call runs into (a server that
  // has closed the connection since the last call still counts as connected).
  bool connected() const;

  // One request and its answer. A request that CheckLocally settles is not sent.
  Result Put(std::string_view key, std::string_view value);
  Result Get(std::string_view key);
  Result Del(std::string_view key);

  // Sends every request and reads their answers, sending and reading at once so that any
  // number of requests works; returns one result per request, in order. Requests that
  // CheckLocally settles are not sent and get their certain result. After a network error
  // the requests not yet answered get kNetworkError (those before it keep their answers).
  std::vector<Result> Pipeline(std::span<const Request> requests);

  // Sends `request_text` as it stands, whatever it holds (for a program that passes on
  // commands it does not judge), and reads one answer into `answer_text` (its first
  // kMessageTextBound bytes when it is longer). Returns kSuccess when an answer came, else
  // kNetworkError; the answer is not judged.
  Result Exchange(std::string_view request_text, std::string& answer_text);

 private:
  friend class ShardedClient;  // runs the pipelines of several clients in one wait
  struct Connection;
  class PipelineRun;

  // Put, Get or Del: one request and its answer.
  Result Call(Op op, std::string_view key, std::string_view value);

  Options options_;
  std::unique_ptr<Connection> connection_;
};

// The name of a server as placement sees it: "host:port".
struct Server {
  std::string host;
  std::uint16_t port = 0;
  std::string name() const;
};

// The placement score of `key` on the server named `server_name` (see the file comment).
std::uint64_t Score(std::string_view server_name, std::string_view key);

// The index in `server_names` of the server that holds `key`. REQUIRES: not empty.
std::size_t PlaceKey(std::string_view key, std::span<const std::string> server_names);

// Several independent servers, each key on one of them. Connects to a server when a key of
// its first needs it; a server that cannot be reached gives kNetworkError for its keys only
// (and is tried again at the next request for one of them). Not thread-safe.
class ShardedClient {
 public:
  explicit ShardedClient(std::vector<Server> servers, Options options = {});
  ShardedClient(ShardedClient&&) noexcept;
  ShardedClient& operator=(ShardedClient&&) noexcept;
  ~ShardedClient();

  // The index in servers() of the server that holds `key`.
  std::size_t ServerFor(std::string_view key) const;
  const std::vector<Server>& servers() const { return servers_; }

  Result Put(std::string_view key, std::string_view value);
  Result Get(std::string_view key);
  Result Del(std::string_view key);

  // As Client::Pipeline, with each server's requests pipelined on its own connection, all
  // servers at once (the operation timeout counts for the whole); the results stand in the
  // order of `requests`.
  std::vector<Result> Pipeline(std::span<const Request> requests);

 private:
  // Connects the client of servers()[index] unless it is connected; the failure if that fails.
  std::optional<Result> Reach(std::size_t index);
  Result Call(Op op, std::string_view key, std::string_view value);

  std::vector<Server> servers_;
  std::vector<std::string> names_;
  std::vector<Client> clients_;
};

}  // namespace kv::client

#endif  // KV_CLIENT_KVCLIENT_H_
