// Compact key table of the line index.
#include "store/key_table.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace kv {
namespace {

// Maps keys to line slots by linear probing over a power-of-two bucket array, with key and value
// bytes kept apart in an append-only arena. Find, Add, DropLast and Erase go through Probe, which
// yields the key's bucket or one free for it. Erase leaves a marker and dead bytes; Rebuild,
// reached from Grow or Erase, copies the live entries into fresh buckets and a fresh arena, so
// earlier entry pointers and places no longer hold.
std::uint32_t HashOf(std::string_view key) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

std::size_t KeyTable::Probe(std::string_view key, std::uint32_t hash, bool* found) const {
  *found = false;
  if (buckets_.empty()) return kNone;
  const std::size_t mask = buckets_.size() - 1;
  std::size_t reusable = kNone;
  for (std::size_t i = hash & mask, step = 0; step < buckets_.size(); i = (i + 1) & mask, ++step) {
    const Entry& entry = buckets_[i];
    if (entry.first == kEmpty) return reusable != kNone ? reusable : i;
    // A removed bucket does not end the search, since the key may lie further along; the first one
    // met is remembered for reuse.
    if (entry.first == kRemoved) {
      if (reusable == kNone) reusable = i;
      continue;
    }
    if (entry.hash == hash && KeyOf(entry) == key) {
      *found = true;
      return i;
    }
  }
  return reusable;
}

const KeyTable::Entry* KeyTable::Find(std::string_view key) const {
  bool found = false;
  const std::size_t i = Probe(key, HashOf(key), &found);
  return found ? &buckets_[i] : nullptr;
}

std::uint64_t KeyTable::Arena::Append(std::initializer_list<std::string_view> parts) {
  std::size_t bytes = 0;
  for (const std::string_view part : parts) bytes += part.size();
  // The parts must fit the reserved capacity, or inserting them would move the block. If they do
  // not, a new block opens and the rest of the old one stays unused.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < bytes) {
    // Blocks double from 4 KiB up to kBlock, so that a small table stays small.
    const std::size_t next =
        blocks_.empty() ? kFirstBlock : std::min(kBlock, 2 * blocks_.back().capacity());
    blocks_.emplace_back().reserve(std::max(next, bytes));
  }
  std::vector<char>& block = blocks_.back();
  // With 100 bytes already in block 1, the place is 2^32 + 100.
  const std::uint64_t place = (std::uint64_t{blocks_.size() - 1} << 32) | block.size();
  for (const std::string_view part : parts) block.insert(block.end(), part.begin(), part.end());
  size_ += bytes;
  return place;
}

std::size_t KeyTable::ValueLengthIn(const Arena& arena, const Entry& entry) {
  if ((entry.key_length & kHasValue) == 0) return 0;
  const char* length = arena.At(entry.key_offset) + KeyLength(entry);
  // Low byte first: 44 and 1 give 44 + 256 = 300. The unsigned casts keep bytes above 127 from
  // turning negative.
  return static_cast<unsigned char>(length[0]) |
         (std::size_t{static_cast<unsigned char>(length[1])} << 8);
}

std::size_t KeyTable::ArenaBytesIn(const Arena& arena, const Entry& entry) {
  const std::size_t key = KeyLength(entry);
  return (entry.key_length & kHasValue) == 0 ? key : key + 2 + ValueLengthIn(arena, entry);
}

std::optional<std::string_view> KeyTable::ValueOf(const Entry& entry) const {
  if ((entry.key_length & kHasValue) == 0) return std::nullopt;
  return std::string_view(arena_.At(entry.key_offset) + KeyLength(entry) + 2,
                          ValueLengthIn(arena_, entry));
}

void KeyTable::Add(std::string_view key, std::uint32_t slot,
                   std::optional<std::string_view> value) {
  const std::uint32_t hash = HashOf(key);
  bool found = false;
  std::size_t i = Probe(key, hash, &found);
  if (found) {
    Entry& entry = buckets_[i];
    if (entry.more == kNoMore) {
      if (free_lists_.empty()) {
        entry.more = static_cast<std::uint32_t>(lists_.size());
        lists_.emplace_back();
      } else {
        entry.more = free_lists_.back();
        free_lists_.pop_back();
      }
    }
    lists_[entry.more].push_back(slot);
    return;
  }
  // Removed buckets count too, as they lengthen probes like used ones. With 16 buckets, a twelfth
  // makes 120 > 112 and calls Grow.
  if ((used_ + removed_ + 1) * 10 > buckets_.size() * 7) {
    Grow();
    // Rebuilding moved the entries, so the earlier bucket index is stale.
    i = Probe(key, hash, &found);
  }
  if (buckets_[i].first == kRemoved) --removed_;
  auto key_length = static_cast<std::uint32_t>(key.size());
  std::uint64_t offset = 0;
  if (value) {
    const char length[2] = {static_cast<char>(value->size() & 0xff),
                            static_cast<char>(value->size() >> 8)};
    offset = arena_.Append({key, std::string_view(length, 2), *value});
    key_length |= kHasValue;
    value_bytes_ += value->size();
  } else {
    offset = arena_.Append({key});
  }
  buckets_[i] = Entry{
      .key_offset = offset, .key_length = key_length, .hash = hash, .first = slot, .more = kNoMore};
  ++used_;
}

void KeyTable::DropLast(std::string_view key) {
  bool found = false;
  const std::size_t i = Probe(key, HashOf(key), &found);
  if (!found) return;
  Entry& entry = buckets_[i];
  if (entry.more == kNoMore) {
    Erase(key);
    return;
  }
  // Add appends, so the back is the last slot. An emptied list is released at once, so that
  // kNoMore means `first` is the only slot.
  lists_[entry.more].pop_back();
  if (lists_[entry.more].empty()) ReleaseList(entry);
}

void KeyTable::Erase(std::string_view key) {
  bool found = false;
  const std::size_t i = Probe(key, HashOf(key), &found);
  if (!found) return;
  Entry& entry = buckets_[i];
  ReleaseList(entry);
  dead_bytes_ += ArenaBytesIn(arena_, entry);
  value_bytes_ -= ValueLengthIn(arena_, entry);
  entry.first = kRemoved;
  --used_;
  ++removed_;
  // Repack once erased keys take most of the arena.
  if (dead_bytes_ > (1u << 20) && dead_bytes_ * 2 > arena_.size()) Rebuild(buckets_.size());
}

void KeyTable::Clear() {
  buckets_.clear();
  arena_.Clear();
  lists_.clear();
  free_lists_.clear();
  used_ = removed_ = dead_bytes_ = value_bytes_ = 0;
}

std::span<const std::uint32_t> KeyTable::More(const Entry& entry) const {
  if (entry.more == kNoMore) return {};
  return lists_[entry.more];
}

// The list gives back its memory but keeps its position in lists_, because other entries refer to
// theirs by index; Add reuses the freed index.
void KeyTable::ReleaseList(Entry& entry) {
  if (entry.more == kNoMore) return;
  lists_[entry.more].clear();
  lists_[entry.more].shrink_to_fit();
  free_lists_.push_back(entry.more);
  entry.more = kNoMore;
}

// Picks a size at most half full with the next key in: 11 used of 16 give 120 > 80, so 32; 5 used
// and 6 removed give 60, so 16 stays.
void KeyTable::Grow() {
  // Many removed buckets: the same size, cleaned, is enough.
  std::size_t count = buckets_.empty() ? 16 : buckets_.size();
  while ((used_ + 1) * 10 > count * 5) count *= 2;
  Rebuild(count);
}

// Requires a power of two larger than the number of live keys, for the mask and for the search for
// an empty bucket to end. Keys are already distinct, so the stored hash places each without
// comparing.
void KeyTable::Rebuild(std::size_t bucket_count) {
  std::vector<Entry> old;
  old.swap(buckets_);
  Arena old_arena;
  std::swap(old_arena, arena_);
  buckets_.assign(
      bucket_count,
      Entry{.key_offset = 0, .key_length = 0, .hash = 0, .first = kEmpty, .more = kNoMore});
  const std::size_t mask = bucket_count - 1;
  for (const Entry& entry : old) {
    if (!Used(entry)) continue;
    std::size_t i = entry.hash & mask;
    while (buckets_[i].first != kEmpty) i = (i + 1) & mask;
    Entry moved = entry;
    // Key, length bytes and value move as one run, so only the offset changes; `more` stays right
    // because lists_ is untouched.
    moved.key_offset = arena_.Append(
        {std::string_view(old_arena.At(entry.key_offset), ArenaBytesIn(old_arena, entry))});
    buckets_[i] = moved;
  }
  removed_ = 0;
  dead_bytes_ = 0;
}

}  // namespace kv
