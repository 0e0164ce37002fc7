// The request handler: executes one request message against the cache and gives the response
// message to send back.
#ifndef KV_SERVER_REQUEST_HANDLER_H_
#define KV_SERVER_REQUEST_HANDLER_H_

#include <string>
#include <string_view>

#include "cache/cache.h"
#include "message/message.h"

namespace kv {

// Status texts of responses.
inline constexpr std::string_view kSuccess = "Success";
inline constexpr std::string_view kDoesNotExist = "Does not exist";
inline constexpr std::string_view kOversizedKey = "Oversized key";
inline constexpr std::string_view kOversizedValue = "Oversized value";
inline constexpr std::string_view kInvalidKey = "Invalid key";
inline constexpr std::string_view kInvalidValue = "Invalid value";
inline constexpr std::string_view kStorageError = "Storage Error: Could not write record";
inline constexpr std::string_view kReadError = "Storage Error: Could not read record";
inline constexpr std::string_view kUnparseable = "XML Error: Received unparseable message";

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

}  // namespace kv

#endif  // KV_SERVER_REQUEST_HANDLER_H_
