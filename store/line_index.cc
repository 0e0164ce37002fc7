// Line index of a record file.
#include "store/line_index.h"

#include <utility>

namespace kv {
namespace {

// Lowest set bit of a Fenwick position (1-based).
std::uint32_t LowBit(std::uint32_t i) { return i & (~i + 1); }

// Renumber once this many slots are dead and they outnumber the live ones.
constexpr std::size_t kCompactionFloor = 4096;

}  // namespace

void LineIndex::Clear() {
  by_key_.Clear();
  lengths_.clear();
  tree_.clear();
  open_.reset();
  size_ = 0;
  dead_slots_ = 0;
}

// The new line's slot number is the count of slots before the push. A line without a key still
// takes a slot, as its length counts in the offsets of later lines, but it is not in by_key_, so
// Remove cannot reach it.
void LineIndex::Append(std::optional<std::string_view> key, std::uint64_t length,
                       std::optional<std::string_view> value) {
  const auto slot = static_cast<std::uint32_t>(lengths_.size());
  PushSlot(length);
  size_ += length;
  if (key) by_key_.Add(*key, slot, value);
}

void LineIndex::AppendOpenLine(std::optional<std::string_view> key,
                               std::optional<std::string_view> key_when_terminated,
                               std::uint64_t length) {
  Append(key, length);
  open_ = OpenLine{
      .slot = static_cast<std::uint32_t>(lengths_.size() - 1),
      .key = key ? std::optional<std::string>(*key) : std::nullopt,
      .key_when_terminated =
          key_when_terminated ? std::optional<std::string>(*key_when_terminated) : std::nullopt,
  };
}

void LineIndex::TerminateLastLine() {
  const OpenLine open = *std::exchange(open_, std::nullopt);
  lengths_[open.slot] += 1;
  AddToSlot(open.slot, 1);
  size_ += 1;
  // "k,v" grows from 3 to 4 bytes and keeps key "k", so the table stays as it is. A line "a" has
  // its key turn into "a\n" and must move to that key.
  if (open.key == open.key_when_terminated) return;
  // The open line is the last slot of all, so it is the last slot of its key too.
  if (open.key) by_key_.DropLast(*open.key);
  if (open.key_when_terminated) by_key_.Add(*open.key_when_terminated, open.slot);
}

std::optional<LineIndex::Line> LineIndex::FirstLineOf(std::string_view key) const {
  const KeyTable::Entry* entry = by_key_.Find(key);
  if (entry == nullptr) return std::nullopt;
  return LineAt(entry->first);
}

std::optional<std::string_view> LineIndex::KeptValueOf(std::string_view key) const {
  const KeyTable::Entry* entry = by_key_.Find(key);
  if (entry == nullptr) return std::nullopt;
  return by_key_.ValueOf(*entry);
}

std::vector<LineIndex::Line> LineIndex::LinesOf(std::string_view key) const {
  std::vector<Line> lines;
  const KeyTable::Entry* entry = by_key_.Find(key);
  if (entry == nullptr) return lines;
  const std::span<const std::uint32_t> more = by_key_.More(*entry);
  lines.reserve(1 + more.size());
  lines.push_back(LineAt(entry->first));
  for (const std::uint32_t slot : more) lines.push_back(LineAt(slot));
  return lines;
}

std::uint64_t LineIndex::BytesOf(std::string_view key) const {
  const KeyTable::Entry* entry = by_key_.Find(key);
  if (entry == nullptr) return 0;
  std::uint64_t bytes = lengths_[entry->first];
  for (const std::uint32_t slot : by_key_.More(*entry)) bytes += lengths_[slot];
  return bytes;
}

void LineIndex::Remove(std::string_view key) {
  const KeyTable::Entry* entry = by_key_.Find(key);
  if (entry == nullptr) return;
  // size_ and the tree are lowered by the old length, so the length itself is zeroed after them.
  auto kill = [this](std::uint32_t slot) {
    size_ -= lengths_[slot];
    AddToSlot(slot, -static_cast<std::int64_t>(lengths_[slot]));
    lengths_[slot] = 0;
    ++dead_slots_;
  };
  kill(entry->first);
  for (const std::uint32_t slot : by_key_.More(*entry)) kill(slot);
  if (open_ && open_->key && *open_->key == key) open_.reset();
  // Erased after the loop, because entry and the span from More belong to the table, and before
  // Compact, so that no key refers to a dead slot when slots are renumbered.
  by_key_.Erase(key);

  // Both limits must be met: 4096 dead of 8192 slots is not enough, 4097 is. Renumbering walks
  // every slot, so it waits until it drops more than half of them.
  if (dead_slots_ >= kCompactionFloor && dead_slots_ * 2 > lengths_.size()) Compact();
}

// For lengths 5, 7, 3, 4, node 3 gets 3 + 12 - 12 = 3 and node 4 gets 4 + 15 - 0 = 19. The sums
// use only nodes already in the tree.
void LineIndex::PushSlot(std::uint64_t length) {
  lengths_.push_back(length);
  const auto i = static_cast<std::uint32_t>(lengths_.size());  // Fenwick position, 1-based
  // Node i covers slots [i - LowBit(i), i).
  tree_.push_back(length + OffsetOf(i - 1) - OffsetOf(i - LowBit(i)));
}

void LineIndex::AddToSlot(std::uint32_t slot, std::int64_t delta) {
  for (auto i = static_cast<std::uint32_t>(slot + 1); i <= tree_.size(); i += LowBit(i)) {
    // A negative delta wraps modulo 2^64 as unsigned, and the addition then subtracts it.
    tree_[i - 1] += static_cast<std::uint64_t>(delta);
  }
}

std::uint64_t LineIndex::OffsetOf(std::uint32_t slot) const {
  std::uint64_t sum = 0;
  // OffsetOf(6) adds node 6 (slots 4 and 5) and node 4 (slots 0 to 3); the slot itself is not
  // included.
  for (std::uint32_t i = slot; i > 0; i -= LowBit(i)) sum += tree_[i - 1];
  return sum;
}

void LineIndex::Compact() {
  // New slot numbers keep file order; dead slots disappear.
  std::vector<std::uint32_t> renumbered(lengths_.size());
  std::vector<std::uint64_t> live;
  live.reserve(lengths_.size() - dead_slots_);
  for (std::size_t slot = 0; slot < lengths_.size(); ++slot) {
    // A dead slot gets the number of the next live one: lengths 5, 0, 7 give 0, 1, 1. That number
    // goes unused, since Remove has erased the key.
    renumbered[slot] = static_cast<std::uint32_t>(live.size());
    if (lengths_[slot] > 0) live.push_back(lengths_[slot]);
  }
  by_key_.RenumberSlots([&renumbered](std::uint32_t slot) { return renumbered[slot]; });
  if (open_) open_->slot = renumbered[open_->slot];

  lengths_ = std::move(live);
  tree_ = lengths_;
  // Going upwards, each node is complete before it is added to its parent, which builds the tree
  // in linear time.
  for (std::uint32_t i = 1; i <= tree_.size(); ++i) {
    const std::uint32_t parent = i + LowBit(i);
    if (parent <= tree_.size()) tree_[parent - 1] += tree_[i - 1];
  }
  dead_slots_ = 0;
}

// The lines must be in order and not overlap, or the subtractions wrap. Size 20 with cuts at 4
// (length 3) and 7 (length 5) gives offset and length 0 and 4, 7 and 0, 12 and 8: adjoining cuts
// leave an empty span.
std::vector<FileSpan> SpansAround(std::span<const LineIndex::Line> cut, std::uint64_t size) {
  std::vector<FileSpan> spans;
  spans.reserve(cut.size() + 1);
  std::uint64_t from = 0;
  for (const LineIndex::Line& line : cut) {
    spans.push_back({.offset = from, .length = line.offset - from});
    from = line.offset + line.length;
  }
  spans.push_back({.offset = from, .length = size - from});
  return spans;
}

}  // namespace kv
