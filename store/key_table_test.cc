// Tests of the key table against a plain map, through growth, removal and repacking, with the
// values that keys keep.
#include "store/key_table.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kv {
namespace {

// A key's slots, and the value it keeps.
struct Modelled {
  std::vector<std::uint32_t> slots;
  std::optional<std::string> value;
};

void ExpectSame(const KeyTable& table, const std::map<std::string, Modelled>& model,
                const std::vector<std::string>& keys) {
  std::size_t value_bytes = 0;
  for (const auto& [key, modelled] : model)
    value_bytes += modelled.value ? modelled.value->size() : 0;
  ASSERT_EQ(table.value_bytes(), value_bytes);
  for (const std::string& key : keys) {
    const KeyTable::Entry* entry = table.Find(key);
    const auto it = model.find(key);
    if (it == model.end()) {
      ASSERT_EQ(entry, nullptr) << key;
      continue;
    }
    ASSERT_NE(entry, nullptr) << key;
    std::vector<std::uint32_t> slots = {entry->first};
    for (const std::uint32_t slot : table.More(*entry)) slots.push_back(slot);
    ASSERT_EQ(slots, it->second.slots) << key;
    const std::optional<std::string_view> value = table.ValueOf(*entry);
    ASSERT_EQ(value.has_value(), it->second.value.has_value()) << key;
    if (value) {
      ASSERT_EQ(*value, *it->second.value) << key;
    }
  }
}

TEST(KeyTableTest, MatchesAMapThroughGrowthRemovalAndRepacking) {
  // Long keys, so that erased ones soon take most of the arena and it is repacked.
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(std::string(400, 'k') + std::to_string(i));
  keys.push_back("");  // the empty key is a key like any other here

  KeyTable table;
  std::map<std::string, Modelled> model;
  std::mt19937 rng(11);
  std::uint32_t next_slot = 0;
  for (int step = 0; step < 60000; ++step) {
    const std::string& key =
        keys[std::uniform_int_distribution<std::size_t>(0, keys.size() - 1)(rng)];
    switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
      case 0:
      case 1:
      case 2: {
        // Some keys keep a value (up to the longest), which only a new entry takes.
        std::optional<std::string> value;
        if (step % 3 != 0) {
          value = std::string(step % 7 == 0 ? KeyTable::kMaxValue - 1 : step % 300, 'v') +
                  std::to_string(step % 10);
        }
        table.Add(key, next_slot, value);
        const auto [it, added] = model.try_emplace(key);
        if (added) it->second.value = value;
        it->second.slots.push_back(next_slot++);
        break;
      }
      case 3:
        table.DropLast(key);
        if (auto it = model.find(key); it != model.end()) {
          it->second.slots.pop_back();
          if (it->second.slots.empty()) model.erase(it);
        }
        break;
      default:
        table.Erase(key);
        model.erase(key);
        break;
    }
    if (step % 997 == 0) ExpectSame(table, model, keys);
  }
  ExpectSame(table, model, keys);

  table.RenumberSlots([](std::uint32_t slot) { return slot + 1; });
  for (auto& [key, modelled] : model) {
    for (std::uint32_t& slot : modelled.slots) ++slot;
  }
  ExpectSame(table, model, keys);

  table.Clear();
  ExpectSame(table, {}, keys);
}

}  // namespace
}  // namespace kv
