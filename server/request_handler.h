// The request handler: executes one request message against the cache and gives the response
// message to send back.
#ifndef KV_SERVER_REQUEST_HANDLER_H_
#define KV_SERVER_REQUEST_HANDLER_H_

#include <optional>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "message/message.h"
#include "server/server_counters.h"

namespace kv {

// Executes `request` and returns the whole response text. The first rule that applies decides:
//  1. a message longer than the text bound: "Oversized key" if its kept bytes show a key over
//     256 bytes or one whose "</Key>" is not among them, else "Oversized value";
//  2. a key over 256 bytes: "Oversized key"; 3. a value over 262144 bytes: "Oversized value";
//  4. "putreq": an empty key or one holding "," or a line feed is an "Invalid key", a value
//     holding a line feed an "Invalid value"; otherwise the pair is stored: "Success", or
//     "Storage Error: Could not write record" if its record file could not be written;
//  5. "getreq": the key and its value (the key alone for an empty value); "Oversized value" for
//     a stored value too long to send; "Storage Error: Could not read record" if the key's
//     record file is there but could not be opened or read (no descriptor left, no
//     permission, an I/O error); "Does not exist" otherwise;
//  6. "delreq": "Success", "Does not exist", or the storage error;
//  7. anything else: "XML Error: Received unparseable message".
// Thread-safe: the cache locks what it touches.
std::string serveRequest(const Frame& request, Cache& cache);

// A put or delete that passed every check, still to be made.
struct PendingWrite {
  RecordWrite::Kind kind = RecordWrite::Kind::kPut;
  std::string key;
  std::string value;
};

// A request taken as far as it goes without writing: its response, or the write whose outcome
// decides it (give that to WriteResponse), or nothing yet: a get that was not to read.
struct StartedRequest {
  std::string response;  // when `write` is empty and `reads` is false
  std::optional<PendingWrite> write;
  bool reads = false;  // a get, not served because `may_read` was false
  RequestType type = RequestType::kOther;
  AnswerStatus status = AnswerStatus::kOk;  // of `response`, when there is one
};

// Applies the rules above, serving every request that writes nothing, and stops short of the
// write of a valid put or delete. A get is served only if `may_read`; otherwise it is left
// alone (`reads`), so that it can wait until writes made before it are done. Thread-safe.
StartedRequest StartRequest(const Frame& request, Cache& cache, bool may_read = true);

// The response to a write of `kind` that ended with `result`: "Success", "Does not exist" (a
// delete of a key that was not stored) or "Storage Error: Could not write record".
std::string WriteResponse(RecordWrite::Kind kind, WriteResult result);
// Its status, and the type of the request.
AnswerStatus WriteStatus(RecordWrite::Kind kind, WriteResult result);
RequestType WriteType(RecordWrite::Kind kind);

}  // namespace kv

#endif  // KV_SERVER_REQUEST_HANDLER_H_
