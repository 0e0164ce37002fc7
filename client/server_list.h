// The list of servers a program is given on its command line, "HOST:PORT,HOST:PORT,...", read
// into the servers that ShardedClient places keys on. kvbench's and kvcli's --servers both
// read it here, so that every program accepts the same lists and names each server alike.
#ifndef KV_CLIENT_SERVER_LIST_H_
#define KV_CLIENT_SERVER_LIST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/kvclient.h"

namespace kv::client {

// Reads `text`: names separated by commas, each a host, ':' and a port (the port after the
// last ':', 1 to 65535 in plain decimal without leading zeros, so that the name is the one
// placement scores), no name twice. Returns the servers in the order given; nothing, with
// `error` saying what is wrong and naming the offending part, when the list is not one.
// Pure function.
std::optional<std::vector<Server>> ParseServerList(std::string_view text, std::string& error);

// The whole of `text` as a port, 1 to 65535, in decimal (leading zeros allowed; the list above
// refuses them itself).
std::optional<std::uint16_t> ParsePort(std::string_view text);

}  // namespace kv::client

#endif  // KV_CLIENT_SERVER_LIST_H_
