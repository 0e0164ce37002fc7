// What kvbench asks for: key names, the value that belongs to each key, and the random
// choices of one connection.
//
// Keys are "key:" followed by an 18-digit zero-padded number and 0 to 63 dots, as many as a
// hash of the number says: the server picks a key's set by the key's length, so keys of one
// length would all meet in one set, while these spread over up to 64. Keys of one length (the
// 22 bytes without dots) stand for ids, hashes and zero-padded numbers, which real workloads
// use and which the server keeps in one set. Numbers below 10^12 name the
// keys of a key space (-k N uses 0 .. N-1); a number tag * 10^12 + i, with a run tag of 1 to
// 999999, names the i-th new key of a run (-k 0). The value of a key depends only on its number and
// the value length: a 32-byte pattern of letters, digits, '-' and '_', derived from the number and
// repeated, so it can be checked and holds no ',', line feed or '<'.
#ifndef KV_BENCH_KVBENCH_WORKLOAD_H_
#define KV_BENCH_KVBENCH_WORKLOAD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kv::bench {

inline constexpr std::size_t kKeyDigits = 18;
inline constexpr std::size_t kKeyLengths = 64;                         // keys have 22 to 85 bytes
inline constexpr std::uint64_t kMaxNumbersPerRun = 1'000'000'000'000;  // 10^12

// Replaces `out` with the key of `number` (below 10^18); without dots if `one_length`.
void KeyName(std::uint64_t number, bool one_length, std::string& out);

// Replaces `out` with the `bytes`-byte value of the key of `number`.
void ValueFor(std::uint64_t number, std::size_t bytes, std::string& out);

// The run tag, 1 to 999999, that the seed gives: the same seed names the same new keys.
std::uint64_t RunTag(std::uint64_t seed);

// The key number of the `sequence`-th new key of connection `connection` of `connections`,
// unique over the connections of a run while sequence * connections < 10^12.
std::uint64_t NewKeyNumber(std::uint64_t run_tag, std::uint64_t connection,
                           std::uint64_t connections, std::uint64_t sequence);

// The key space split over several servers (--servers) by the client library's placement:
// which key numbers each server holds. Read-only once made.
struct KeySplit {
  std::vector<std::string> names;                // the servers' names, "host:port"
  std::vector<std::vector<std::uint64_t>> keys;  // keys[s]: the numbers on names[s], ascending
};

// Places every key of 0 .. key_space-1 over `names`. REQUIRES: names not empty.
KeySplit SplitKeySpace(std::uint64_t key_space, bool one_length, std::vector<std::string> names);

// The index in `names` of the server that holds the key of `number`; `scratch` is
// overwritten. REQUIRES: names not empty.
std::size_t ServerOfKey(std::uint64_t number, bool one_length, std::span<const std::string> names,
                        std::string& scratch);

// A small fast generator (splitmix64); its sequence depends only on the seed. Not
// thread-safe: one per connection, seeded with ConnectionSeed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  // Uniform in [0, bound) up to a bias of bound / 2^64; bound > 0.
  std::uint64_t Below(std::uint64_t bound) { return Next() % bound; }

 private:
  std::uint64_t state_;
};

// The seed of connection `connection`'s Rng in a run of seed `seed`. Every Rng walks one
// sequence, and its seed only picks where; two seeds that differ by a multiple of the
// generator's step would give one connection the other's draws a few places later. This
// scatters the connections' starting places over the whole sequence, so their draws are as
// good as independent, and the same seed still gives the same draws.
std::uint64_t ConnectionSeed(std::uint64_t seed, std::uint64_t connection);

// The keys of the key space whose put has been acknowledged in this run, so that a later get
// of one must find it. Thread-safe; a key marked before a get is sent is seen by that get.
class PutRegistry {
 public:
  explicit PutRegistry(std::uint64_t key_space) : words_((key_space + 63) / 64) {}
  void Mark(std::uint64_t key);
  bool Contains(std::uint64_t key) const;

 private:
  std::vector<std::atomic<std::uint64_t>> words_;
};

}  // namespace kv::bench

#endif  // KV_BENCH_KVBENCH_WORKLOAD_H_
