// Command translation and response rendering over the message codec.
#include "client/command.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/text.h"
#include "message/message.h"

namespace kv {
namespace {

// Removes and returns the next token of `text`; empty when no token is left.
std::string_view NextToken(std::string_view& text) {
  // Leading spaces are skipped first, so runs of spaces never yield empty tokens: "  k v" gives
  // "k" and leaves " v".
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  // find returns npos when the token reaches the end of the text; min turns that into the
  // remaining length, which remove_prefix requires.
  const std::size_t end = std::min(text.find(' '), text.size());
  const std::string_view token = text.substr(0, end);
  text.remove_prefix(end);
  return token;
}

std::string_view RequestType(std::string_view command) {
  if (command == "PUT") return kPutRequest;
  if (command == "GET") return kGetRequest;
  if (command == "DEL") return kDelRequest;
  return "";
}

}  // namespace

std::string toXML(std::string_view command_text) {
  std::string_view rest = UpToZero(command_text);
  // Each call consumes its token from rest, so the order fixes the roles. Missing tokens come out
  // empty.
  const std::string_view command = NextToken(rest);
  const std::string_view key = NextToken(rest);
  const std::string_view value = NextToken(rest);
  return GenerateXML(key, value, "", RequestType(command));
}

std::string bufferDump(std::string_view response_text) {
  ParsedMessage response = ParseXML(response_text);
  // A member of a local object is not moved implicitly on return; std::move saves copying the
  // message.
  if (!response.message.empty()) return std::move(response.message);
  return response.key + ' ' + response.value;
}

bool isBlankCommand(std::string_view command_text) {
  return UpToZero(command_text).find_first_not_of(' ') == std::string_view::npos;
}

}  // namespace kv
