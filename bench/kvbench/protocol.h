// The three languages kvbench speaks: how a request is written, how responses are cut from a
// connection's byte stream, and how each response is judged.
//
// The kv requests are written, and kv answers read, by the client library's own functions.
//
//   kv    put: KVMessage putreq with key and value, answered "Success";
//         get: KVMessage getreq with the key, answered with key and value, or
//         "Does not exist" (a miss);
//         del: KVMessage delreq with the key, answered "Success", or "Does not exist" (a miss).
//   resp  put: SET key value, answered "+OK\r\n"; get: GET key, answered with the value as
//         a bulk string, or the null bulk string "$-1\r\n" (a miss); del: DEL key, answered
//         ":1\r\n", or ":0\r\n" (a miss).
//   echo  the kv requests, each answered with its own bytes.
#ifndef KV_BENCH_KVBENCH_PROTOCOL_H_
#define KV_BENCH_KVBENCH_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bench/kvbench/options.h"
#include "client/kvclient.h"
#include "message/message.h"

namespace kv::bench {

using client::Op;

// Appends the request to `out`. `value` is ignored for a get or a delete.
void AppendRequest(Protocol protocol, Op op, std::string_view key, std::string_view value,
                   std::string& out);

enum class Verdict {
  kOk,    // the answer the request must have
  kMiss,  // a get or delete found nothing; whether that is allowed is the caller's call
  kError  // any other answer
};

// Judges `response`, one whole response to the request (op, key, value). In kv mode a
// response whose bytes differ from the server's usual text is judged by the client library
// (a get's answer must also name the key). Pure function; thread-safe.
Verdict CheckResponse(Protocol protocol, Op op, std::string_view key, std::string_view value,
                      std::string_view response);

// How much of a byte stream one RESP reply takes.
struct RespScan {
  enum class Status { kComplete, kIncomplete, kMalformed };
  Status status;
  std::size_t length = 0;  // the reply's bytes, when kComplete
};

// Scans the reply at the start of `bytes`: a simple string, error, integer, bulk string
// (null included) or array of replies, each line ended by "\r\n". Pure function.
RespScan ScanRespReply(std::string_view bytes);

// Cuts one connection's received bytes into whole responses. Not thread-safe.
class ResponseReader {
 public:
  explicit ResponseReader(Protocol protocol) : protocol_(protocol) {}

  void Feed(std::string_view bytes);

  // The oldest whole response not yet taken, if any. The view stays valid until the next
  // call of Feed or Next.
  std::optional<std::string_view> Next();

  // True once the stream cannot be cut any further (a malformed RESP reply); Next then gives
  // nothing more.
  bool broken() const { return broken_; }

 private:
  const Protocol protocol_;
  MessageFramer framer_;  // kv and echo
  std::string current_;   // kv and echo: the response last given by Next
  std::string buffer_;    // resp: received bytes, from offset_ on not yet taken
  std::size_t offset_ = 0;
  bool broken_ = false;
};

}  // namespace kv::bench

#endif  // KV_BENCH_KVBENCH_PROTOCOL_H_
