// Rendezvous placement of keys on servers: the score of a key on a server and the choice of the
// highest one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/kvclient.h"

namespace kv::client {
namespace {

std::uint64_t Fnv1a64(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char byte : text) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::uint64_t Mix64(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

}  // namespace

std::string Server::name() const { return host + ":" + std::to_string(port); }

std::uint64_t Score(std::string_view server_name, std::string_view key) {
  return Mix64(Fnv1a64(server_name) ^ Fnv1a64(key));
}

std::size_t PlaceKey(std::string_view key, std::span<const std::string> server_names) {
  // The key's hash is the same on every server: take it once.
  const std::uint64_t key_hash = Fnv1a64(key);
  std::size_t best = 0;
  std::uint64_t best_score = 0;
  for (std::size_t i = 0; i < server_names.size(); ++i) {
    const std::uint64_t score = Mix64(Fnv1a64(server_names[i]) ^ key_hash);
    if (i == 0 || score > best_score ||
        (score == best_score && std::string_view(server_names[i]) < server_names[best])) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

}  // namespace kv::client
