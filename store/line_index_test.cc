// Tests of the line index against a plain list of lines.
#include "store/line_index.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kv {
namespace {

// The file as a list of live lines, in order; the obvious model of LineIndex.
class LineList {
 public:
  void Append(std::optional<std::string> key, std::uint64_t length) {
    lines_.push_back({std::move(key), length});
  }
  void Remove(const std::string& key) {
    std::erase_if(lines_, [&](const Entry& e) { return e.key == key; });
  }
  void Terminate(std::optional<std::string> new_key) {
    lines_.back().length += 1;
    lines_.back().key = std::move(new_key);
  }
  std::vector<LineIndex::Line> LinesOf(const std::string& key) const {
    std::vector<LineIndex::Line> found;
    std::uint64_t offset = 0;
    for (const Entry& e : lines_) {
      if (e.key == key) found.push_back({offset, e.length});
      offset += e.length;
    }
    return found;
  }
  std::uint64_t size() const {
    std::uint64_t total = 0;
    for (const Entry& e : lines_) total += e.length;
    return total;
  }

 private:
  struct Entry {
    std::optional<std::string> key;
    std::uint64_t length;
  };
  std::vector<Entry> lines_;
};

void ExpectSame(const LineIndex& index, const LineList& list,
                const std::vector<std::string>& keys) {
  ASSERT_EQ(index.size(), list.size());
  for (const std::string& key : keys) {
    const std::vector<LineIndex::Line> expected = list.LinesOf(key);
    ASSERT_EQ(index.LinesOf(key), expected) << "key " << key;
    ASSERT_EQ(index.FirstLineOf(key),
              expected.empty() ? std::nullopt : std::optional(expected.front()));
  }
}

TEST(LineIndexTest, MatchesLineListUnderRandomEdits) {
  const std::vector<std::string> keys = {"a", "b", "c", "d", "a\n", "e"};
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };

  LineIndex index;
  LineList list;
  std::optional<std::string> open_key_when_terminated;
  for (int step = 0; step < 20000; ++step) {
    switch (pick(4)) {
      case 0:
      case 1: {  // append, terminating an open last line first as the store does
        if (index.last_line_open()) {
          index.TerminateLastLine();
          list.Terminate(open_key_when_terminated);
        }
        const std::string& key = keys[pick(keys.size())];
        const std::uint64_t length = 1 + pick(50);
        index.Append(key, length);
        list.Append(key, length);
        break;
      }
      case 2: {
        const std::string& key = keys[pick(keys.size())];
        index.Remove(key);
        list.Remove(key);
        // Removing the open line's key removes the open line: what is left ends in a feed.
        break;
      }
      case 3:
        if (index.last_line_open()) {
          index.TerminateLastLine();
          list.Terminate(open_key_when_terminated);
        } else if (pick(4) == 0) {
          // A last line like "a" (key "a") that turns into "a\n" (key "a\n") when terminated.
          index.AppendOpenLine("a", "a\n", 1);
          list.Append("a", 1);
          open_key_when_terminated = "a\n";
        }
        break;
    }
    ExpectSame(index, list, keys);
  }
}

TEST(LineIndexTest, KeepsOffsetsThroughCompaction) {
  LineIndex index;
  LineList list;
  std::vector<std::string> keys;
  for (int i = 0; i < 10000; ++i) {
    keys.push_back("key" + std::to_string(i));
    index.Append(keys.back(), 5 + i % 7);
    list.Append(keys.back(), 5 + i % 7);
  }
  // Removing most lines renumbers the slots on the way.
  for (int i = 0; i < 10000; ++i) {
    if (i % 5 == 0) continue;
    index.Remove(keys[i]);
    list.Remove(keys[i]);
  }
  index.Append("key1", 3);
  list.Append("key1", 3);
  ExpectSame(index, list, keys);
}

TEST(LineIndexTest, OpenLineWithoutKeyGainsOneWhenTerminated) {
  LineIndex index;
  index.Append("k", 4);                         // "k,v\n"
  index.AppendOpenLine(std::nullopt, "\n", 3);  // ",,,"
  EXPECT_TRUE(index.last_line_open());
  EXPECT_FALSE(index.FirstLineOf("\n"));
  index.TerminateLastLine();  // ",,,\n"
  EXPECT_FALSE(index.last_line_open());
  EXPECT_EQ(index.FirstLineOf("\n"), (LineIndex::Line{4, 4}));
  EXPECT_EQ(index.size(), 8u);
}

TEST(LineIndexTest, RemovingTheOpenLineLeavesTheFileTerminated) {
  LineIndex index;
  index.Append("a", 4);
  index.AppendOpenLine("k", "k", 3);  // "k,v"
  index.Remove("k");
  EXPECT_FALSE(index.last_line_open());
  EXPECT_EQ(index.size(), 4u);
}

}  // namespace
}  // namespace kv
