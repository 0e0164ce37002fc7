// Reading a list of servers, "HOST:PORT,...", into their names for placement.
#include "client/server_list.h"

#include <cstdint>
#include <utility>
#include "base/text.h"

namespace kv::client {

// Walks the list from the left: each round cuts the text up to the next comma, splits it at its
// last colon, parses the port, and compares the name rebuilt from those parts with the text as
// written. The first bad entry ends the whole parse with an error, so no partial list is returned.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  const std::optional<std::uint32_t> value = ParseDecimal<std::uint32_t>(text);
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::vector<Server>> ParseServerList(std::string_view text, std::string& error) {
  std::vector<Server> servers;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    const std::size_t colon = name.rfind(':');
    const std::optional<std::uint16_t> port =
        colon == std::string_view::npos ? std::nullopt : ParsePort(name.substr(colon + 1));
    // A colon at 0 means an empty host. An empty entry has no colon and so no port, which refuses
    // "" as well as "a:1,,b:2".
    if (colon == 0 || !port) {
      error = "'" + std::string(name) + "': expected HOST:PORT with a port of 1 to 65535";
      return std::nullopt;
    }
    Server server{std::string(name.substr(0, colon)), *port};
    // Keys are placed by name, so "host:07001" and "host:7001" must not both be possible.
    if (server.name() != name) {
      error =
          "'" + std::string(name) + "': write the port without leading zeros, as " + server.name();
      return std::nullopt;
    }
    for (const Server& earlier : servers) {
      if (earlier.name() == name) {
        error = std::string(name) + " is named twice";
        return std::nullopt;
      }
    }
    servers.push_back(std::move(server));
    if (comma == std::string_view::npos) break;
    // After "a:1," this leaves empty text, which the next round refuses.
    text.remove_prefix(comma + 1);
  }
  return servers;
}

}  // namespace kv::client
