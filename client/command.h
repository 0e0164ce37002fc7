// The client's side of the KVMessage protocol: a command line (PUT key value, GET key, DEL key)
// becomes a request message text, and a response message text becomes the line that batch mode
// prints and appends to its response file.
//
// A command text is split into tokens, the maximal runs of bytes other than the space; only the
// space separates, so tabs and carriage returns belong to the tokens. The first token is the
// command, the second the key, the third the value; later tokens are ignored. A command text
// ends at its first zero byte, if it holds one, as every text of the protocol does.
#ifndef KV_CLIENT_COMMAND_H_
#define KV_CLIENT_COMMAND_H_

#include <string>
#include <string_view>

namespace kv {

// Returns the request message text for `command_text`. The command "PUT", "GET" or "DEL"
// (compared exactly, case-sensitively) gives the type "putreq", "getreq" or "delreq"; any other
// command, or none, gives the empty type. The message field is always empty, so the request
// carries the key and the value, the key alone when there is no value, or an empty Message
// element when there is no key. Nothing is cut: keys and values of any length go out whole.
// Pure function.
std::string toXML(std::string_view command_text);

// Returns the line that renders `response_text`: its message field when that is non-empty,
// otherwise its key, one space and its value (the space stands even when either is empty).
// A text without any recognisable part renders as a single space. Pure function.
std::string bufferDump(std::string_view response_text);

// True when `command_text` holds nothing but spaces (or nothing at all): such a line is
// neither sent nor shown.
bool isBlankCommand(std::string_view command_text);

}  // namespace kv

#endif  // KV_CLIENT_COMMAND_H_
