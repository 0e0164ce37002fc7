// ShardedClient: one Client per server, each key sent to the server that placement gives it.
#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/connection.h"
#include "client/kvclient.h"

namespace kv::client {

using internal::DeadlineAfter;

namespace {

// Routes each key to one client out of several, opening a connection when a request first needs
// it. Single operations pass through one dispatcher; a batch is split into lists of request
// indices per server, run together, and its results land at the positions of their requests. With
// no servers, operations get a network error before placement is asked.
Result NoServers() {
  Result result;
  result.status = Status::kNetworkError;
  result.error_number = ENOTCONN;
  result.detail = "no servers to ask";
  return result;
}

}  // namespace

ShardedClient::ShardedClient(std::vector<Server> servers, Options options)
    : servers_(std::move(servers)) {
  names_.reserve(servers_.size());
  clients_.reserve(servers_.size());
  // Filled in the order of servers_, so that the index placement picks from names_ also selects
  // the matching entry of clients_ and servers_.
  for (const Server& server : servers_) {
    names_.push_back(server.name());
    clients_.emplace_back(options);
  }
}

ShardedClient::ShardedClient(ShardedClient&&) noexcept = default;
ShardedClient& ShardedClient::operator=(ShardedClient&&) noexcept = default;
ShardedClient::~ShardedClient() = default;

std::size_t ShardedClient::ServerFor(std::string_view key) const { return PlaceKey(key, names_); }

// Returns nothing when the server can be used and the failed connect's result otherwise. A client
// that is not connected is tried again at each call, so a server that comes back is picked up.
std::optional<Result> ShardedClient::Reach(std::size_t index) {
  Client& client = clients_[index];
  if (client.connected()) return std::nullopt;
  Result result = client.Connect(servers_[index].host, servers_[index].port);
  if (result.ok()) return std::nullopt;
  return result;
}

Result ShardedClient::Call(Op op, std::string_view key, std::string_view value) {
  if (servers_.empty()) return NoServers();
  const std::size_t index = ServerFor(key);
  if (std::optional<Result> failure = Reach(index)) {
    // What is certain without the server stays certain while it is down.
    std::optional<Result> settled = CheckLocally(op, key, value);
    return settled ? std::move(*settled) : std::move(*failure);
  }
  Client& client = clients_[index];
  switch (op) {
    case Op::kPut:
      return client.Put(key, value);
    case Op::kGet:
      return client.Get(key);
    case Op::kDel:
      return client.Del(key);
  }
  return {};
}

Result ShardedClient::Put(std::string_view key, std::string_view value) {
  return Call(Op::kPut, key, value);
}

Result ShardedClient::Get(std::string_view key) { return Call(Op::kGet, key, ""); }

Result ShardedClient::Del(std::string_view key) { return Call(Op::kDel, key, ""); }

std::vector<Result> ShardedClient::Pipeline(std::span<const Request> requests) {
  // One error per request keeps results aligned with requests; returning here also keeps
  // clients_.front() below off an empty vector.
  if (servers_.empty()) return std::vector<Result>(requests.size(), NoServers());
  // The requests of each server, in their order.
  std::vector<std::vector<std::size_t>> shares(servers_.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // If requests 0 to 3 are placed on servers 1, 0, 1, 0, the shares become {1, 3} and {0, 2}.
    shares[ServerFor(requests[i].key)].push_back(i);
  }
  std::vector<Result> results(requests.size());
  std::vector<Client::PipelineRun> runs;
  runs.reserve(servers_.size());
  // Servers are connected one after another here, before the deadline of the runs is taken. A
  // failed connect settles only that server's share.
  for (std::size_t server = 0; server < servers_.size(); ++server) {
    if (shares[server].empty()) continue;
    if (std::optional<Result> failure = Reach(server)) {
      for (const std::size_t i : shares[server]) {
        std::optional<Result> settled =
            CheckLocally(requests[i].op, requests[i].key, requests[i].value);
        // The failure is copied, not moved, because later requests of the share need it too.
        results[i] = settled ? std::move(*settled) : *failure;
      }
      continue;
    }
    runs.emplace_back(clients_[server], requests, std::move(shares[server]), results);
  }

  // Every server's pipeline advances in one wait, so they all work at once.
  Client::PipelineRun::RunAll(runs, DeadlineAfter(clients_.front().options_.operation_timeout),
                              Client::PipelineRun::WaitWording::kNoEndpoint);
  return results;
}

}  // namespace kv::client
