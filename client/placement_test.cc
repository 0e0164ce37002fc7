// Tests of rendezvous placement: golden values shared with the other implementations, and how
// few keys move when a server is added.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/kvclient.h"

namespace kv::client {
namespace {

const std::vector<std::string> kNames = {"127.0.0.1:7001", "127.0.0.1:7002", "127.0.0.1:7003",
                                         "127.0.0.1:7004"};

struct GoldenCase {
  std::string key;
  std::uint64_t score;                 // on kNames[0]
  std::vector<std::size_t> placement;  // over the first 1, 2, 3, 4 of kNames
};

TEST(PlacementTest, MatchesTheGoldenValues) {
  const GoldenCase cases[] = {
      {"", 0x99bbbc38db6c78f2ULL, {0, 1, 2, 2}},
      {"a", 0x34661639fbc448d3ULL, {0, 1, 1, 1}},
      {"apple", 0x0b6ed7f42ec7c3beULL, {0, 1, 1, 1}},
      {"key0", 0x0e81e11fd00fd602ULL, {0, 1, 1, 3}},
      {"key1", 0x8c0bb2ff3cf67460ULL, {0, 1, 1, 1}},
      {"key99999", 0x4588a5c7c3dec6f0ULL, {0, 1, 1, 1}},
      {"user:1234567890", 0x8950e4b54321bec0ULL, {0, 0, 0, 3}},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Score(kNames[0], c.key), c.score);
    for (std::size_t n = 1; n <= kNames.size(); ++n) {
      EXPECT_EQ(PlaceKey(c.key, std::span(kNames).first(n)), c.placement[n - 1]) << n;
    }
  }
}

TEST(PlacementTest, ServerNameIsHostColonPort) {
  EXPECT_EQ((Server{"127.0.0.1", 7001}.name()), "127.0.0.1:7001");
  EXPECT_EQ((Server{"db.example", 0}.name()), "db.example:0");
}

TEST(PlacementTest, EqualScoresGoToTheNameThatSortsFirst) {
  // Equal names score equally on every key: the first of them wins, never the later one.
  const std::vector<std::string> names = {"b:1", "a:1", "a:1"};
  for (int i = 0; i < 100; ++i) {
    const std::string key = "key" + std::to_string(i);
    EXPECT_NE(PlaceKey(key, names), 2U) << key;
  }
}

// Adding one server to N moves about 1/(N+1) of the keys, all of them to the new server.
TEST(PlacementTest, AddingAServerMovesOnlyItsShareToIt) {
  constexpr std::size_t kKeys = 100000;
  std::vector<std::string> names = kNames;
  names.push_back("127.0.0.1:7005");
  for (std::size_t before = 3; before <= 4; ++before) {
    SCOPED_TRACE(before);
    const std::span<const std::string> old_names = std::span(names).first(before);
    const std::span<const std::string> new_names = std::span(names).first(before + 1);
    std::size_t moved = 0, moved_elsewhere = 0;
    for (std::size_t i = 0; i < kKeys; ++i) {
      const std::string key = "key" + std::to_string(i);
      const std::size_t old_place = PlaceKey(key, old_names);
      const std::size_t new_place = PlaceKey(key, new_names);
      if (old_place == new_place) continue;
      ++moved;
      if (new_place != before) ++moved_elsewhere;
    }
    const double share = static_cast<double>(moved) / kKeys;
    EXPECT_NEAR(share, 1.0 / static_cast<double>(before + 1), 0.01);
    EXPECT_EQ(moved_elsewhere, 0U);
  }
}

}  // namespace
}  // namespace kv::client
