// Key names, values and random choices.
#include "bench/kvbench/workload.h"

#include <algorithm>
#include <string_view>

#include "client/kvclient.h"

namespace kv::bench {
namespace {

constexpr std::string_view kKeyPrefix = "key:";
constexpr std::string_view kValueAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kPatternBytes = 32;

std::uint64_t Mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

void KeyName(std::uint64_t number, bool one_length, std::string& out) {
  // Taken before the loop below, which uses number up.
  const std::size_t padding = one_length ? 0 : Mix(number) % kKeyLengths;
  out.assign(kKeyPrefix);
  out.resize(kKeyPrefix.size() + kKeyDigits);
  // Fills the digits from the last to the first: 42 becomes "key:000000000000000042". A number of
  // 10^18 or more would lose its leading digits and share another's name.
  for (std::size_t i = out.size(); i > kKeyPrefix.size(); --i) {
    out[i - 1] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
  out.append(padding, '.');
}

void ValueFor(std::uint64_t number, std::size_t bytes, std::string& out) {
  char pattern[kPatternBytes];
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kPatternBytes; ++i) {
    // One hash serves 10 bytes, using 60 of its 64 bits. The inputs are number * 32 plus 1, 11, 21
    // and 31, so neighbouring numbers share none.
    if (i % 10 == 0) bits = Mix(number * kPatternBytes + i + 1);  // 6 bits a byte
    pattern[i] = kValueAlphabet[bits & 63];
    bits >>= 6;
  }
  out.resize(bytes);
  // The last copy is cut short: 70 bytes take 32, 32 and 6.
  for (std::size_t i = 0; i < bytes; i += kPatternBytes) {
    std::copy_n(pattern, std::min(kPatternBytes, bytes - i), out.begin() + i);
  }
}

// The remainder is 0 to 999998; without the 1 added, a tag of 0 would name the key space's own
// keys.
std::uint64_t RunTag(std::uint64_t seed) { return 1 + Mix(seed ^ 0x6b7662656e6368ULL) % 999999; }

std::uint64_t NewKeyNumber(std::uint64_t run_tag, std::uint64_t connection,
                           std::uint64_t connections, std::uint64_t sequence) {
  return run_tag * kMaxNumbersPerRun + sequence * connections + connection;
}

KeySplit SplitKeySpace(std::uint64_t key_space, bool one_length, std::vector<std::string> names) {
  KeySplit split{std::move(names), {}};
  split.keys.resize(split.names.size());
  for (std::vector<std::uint64_t>& keys : split.keys) {
    // An even share plus a sixteenth of the key space as slack: 10000 keys over 2 servers reserve
    // 5641 each.
    keys.reserve(key_space / split.names.size() + key_space / 16 + 16);
  }
  std::string key;
  for (std::uint64_t number = 0; number < key_space; ++number) {
    split.keys[ServerOfKey(number, one_length, split.names, key)].push_back(number);
  }
  return split;
}

std::size_t ServerOfKey(std::uint64_t number, bool one_length, std::span<const std::string> names,
                        std::string& scratch) {
  KeyName(number, one_length, scratch);
  return client::PlaceKey(scratch, names);
}

std::uint64_t ConnectionSeed(std::uint64_t seed, std::uint64_t connection) {
  return Mix(Mix(seed) ^ Mix(connection + 0x636f6e6e656374ULL));
}

std::uint64_t Rng::Next() {
  state_ += 0x9e3779b97f4a7c15ULL;
  return Mix(state_);
}

void PutRegistry::Mark(std::uint64_t key) {
  std::atomic<std::uint64_t>& word = words_[key / 64];
  const std::uint64_t bit = std::uint64_t{1} << (key % 64);
  // 64 keys share a word, so the bit is set with an atomic OR, which keeps the marks other threads
  // make at the same time; the load spares that write when the bit is already there.
  if ((word.load(std::memory_order_relaxed) & bit) == 0)
    word.fetch_or(bit, std::memory_order_release);
}

bool PutRegistry::Contains(std::uint64_t key) const {
  // The acquire pairs with the release in Mark. Key 130 is bit 2 of word 2.
  return (words_[key / 64].load(std::memory_order_acquire) >> (key % 64)) & 1;
}

}  // namespace kv::bench
