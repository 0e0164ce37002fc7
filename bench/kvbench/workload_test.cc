// Tests of the random choices of kvbench's connections: each connection draws its own keys,
// so that many connections together touch the key space as independent draws would, and a
// seed given again draws the same keys again.
#include "bench/kvbench/workload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kv::bench {
namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;  // the generator's step

std::vector<std::uint64_t> Draws(std::uint64_t seed, std::uint64_t connection, int count) {
  Rng rng(ConnectionSeed(seed, connection));
  std::vector<std::uint64_t> draws;
  for (int i = 0; i < count; ++i) draws.push_back(rng.Next());
  return draws;
}

// Run seeds of every kind: small, large, and two a step of the generator apart.
const std::vector<std::uint64_t> kSeeds = {0, 1, 42, 0xfedcba9876543210ULL, kGolden,
                                           2 * kGolden};

TEST(ConnectionSeedTest, ManyConnectionsTouchTheKeySpaceAsIndependentDrawsWould) {
  // 50 connections of 200 draws each below 10^4: 10^4 independent draws leave a key untouched
  // with probability (1 - 10^-4)^10^4, so about 6321 distinct keys are touched, and 5500 or
  // fewer is out of reach of chance. Connections that share one stream touch far fewer.
  constexpr std::uint64_t kKeys = 10000;
  for (const std::uint64_t seed : kSeeds) {
    std::unordered_set<std::uint64_t> touched;
    for (std::uint64_t connection = 0; connection < 50; ++connection) {
      Rng rng(ConnectionSeed(seed, connection));
      for (int i = 0; i < 200; ++i) touched.insert(rng.Below(kKeys));
    }
    EXPECT_GT(touched.size(), 5500u) << "seed " << seed;
  }
}

TEST(ConnectionSeedTest, NoConnectionReplaysAnotherOnesDraws) {
  // A connection whose stream is another's shifted by up to 1000 draws repeats some of that
  // one's 64-bit draws; independent streams share none (4 * 10^9 pairs of 2^64 values).
  for (const std::uint64_t seed : kSeeds) {
    std::unordered_map<std::uint64_t, std::uint64_t> owner;  // draw -> connection
    for (std::uint64_t connection = 0; connection < 64; ++connection) {
      for (const std::uint64_t draw : Draws(seed, connection, 1000)) {
        const auto [it, added] = owner.emplace(draw, connection);
        ASSERT_TRUE(added || it->second == connection)
            << "seed " << seed << ": connections " << it->second << " and " << connection
            << " draw the same number";
      }
    }
  }
}

TEST(ConnectionSeedTest, RunsOfNeighbouringSeedsDoNotReplayEachOther) {
  // Two runs a generator step apart, or one apart, must not draw one another's keys either.
  std::unordered_set<std::uint64_t> first;
  for (std::uint64_t connection = 0; connection < 16; ++connection) {
    for (const std::uint64_t draw : Draws(kGolden, connection, 1000)) first.insert(draw);
  }
  for (const std::uint64_t seed : {2 * kGolden, kGolden + 1, kGolden - 1}) {
    for (std::uint64_t connection = 0; connection < 16; ++connection) {
      for (const std::uint64_t draw : Draws(seed, connection, 1000)) {
        ASSERT_FALSE(first.contains(draw)) << "seed " << seed << ", connection " << connection;
      }
    }
  }
}

TEST(ConnectionSeedTest, TheSameSeedDrawsTheSameKeys) {
  for (const std::uint64_t seed : kSeeds) {
    for (const std::uint64_t connection : {0u, 1u, 49u}) {
      EXPECT_EQ(Draws(seed, connection, 100), Draws(seed, connection, 100))
          << "seed " << seed << ", connection " << connection;
    }
  }
}

}  // namespace
}  // namespace kv::bench
