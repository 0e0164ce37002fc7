// A compact hash table from key tokens to the slots of their lines, for the line index.
//
// Keys live in a byte arena of blocks of up to 1 MiB (a longer entry gets a block of its own;
// the first blocks are smaller, each twice the one before, from 4 KiB) and the
// table is open-addressed, so a key costs its bytes plus one 24-byte bucket (at most 70% of
// the buckets are used) instead of a heap node and a string. Blocks are filled in turn and
// never moved, so the arena grows without copies and holds at most one block more than its
// entries need. A key may also keep a value (the value token of its first line, at most kMaxValue
// bytes): it follows the key in the arena as two length bytes and its own bytes, so it costs
// its bytes and two. Removed keys leave their bytes (and their values') in the arena until it
// is repacked, which happens once they outnumber the live bytes. Not thread-safe.
#ifndef KV_STORE_KEY_TABLE_H_
#define KV_STORE_KEY_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kv {

class KeyTable {
 public:
  // The slots of one key: `first`, then the further ones in ascending order.
  struct Entry {
    std::uint64_t key_offset;
    std::uint32_t key_length;  // kHasValue set: a value follows the key
    std::uint32_t hash;
    std::uint32_t first;
    std::uint32_t more;  // index of the list of further slots, or kNoMore
  };

  // The longest value a key keeps.
  static constexpr std::size_t kMaxValue = 65535;

  // The entry of `key`, or null. Valid until the next change of the table.
  const Entry* Find(std::string_view key) const;

  // Adds `slot` as the last slot of `key`, making its entry if it has none. A new entry keeps
  // `value` (the value of its first line); an existing one ignores it.
  // REQUIRES: !value || value->size() <= kMaxValue.
  void Add(std::string_view key, std::uint32_t slot,
           std::optional<std::string_view> value = std::nullopt);

  // The value that `entry` keeps, if any. Valid until the next change of the table.
  std::optional<std::string_view> ValueOf(const Entry& entry) const;

  // The bytes of all values that live keys keep.
  std::size_t value_bytes() const { return value_bytes_; }

  // The keys held.
  std::size_t size() const { return used_; }

  // Drops the last slot of `key`; the entry goes with its only slot.
  void DropLast(std::string_view key);

  // Forgets `key` and its slots.
  void Erase(std::string_view key);

  void Clear();

  // The further slots of `entry`.
  std::span<const std::uint32_t> More(const Entry& entry) const;

  // Calls `renumber(slot)` for every slot of every key and stores what it returns.
  template <typename Renumber>
  void RenumberSlots(Renumber renumber) {
    for (Entry& entry : buckets_) {
      if (!Used(entry)) continue;
      entry.first = renumber(entry.first);
      if (entry.more != kNoMore) {
        for (std::uint32_t& slot : lists_[entry.more]) slot = renumber(slot);
      }
    }
  }

 private:
  static constexpr std::uint32_t kNoMore = UINT32_MAX;
  static constexpr std::uint32_t kEmpty = UINT32_MAX;        // in `first`: never used
  static constexpr std::uint32_t kRemoved = UINT32_MAX - 1;  // in `first`: used, then erased

  static constexpr std::uint32_t kHasValue = 1u << 31;

  // Bytes in blocks that never move. A place is the block's number times 2^32 plus the
  // offset in it.
  class Arena {
   public:
    // Stores `parts` one after another in one block; where they start.
    std::uint64_t Append(std::initializer_list<std::string_view> parts);
    const char* At(std::uint64_t place) const {
      return blocks_[place >> 32].data() + (place & 0xffffffffu);
    }
    // Bytes stored.
    std::size_t size() const { return size_; }
    void Clear() {
      blocks_.clear();
      size_ = 0;
    }

   private:
    static constexpr std::size_t kFirstBlock = 4096;
    static constexpr std::size_t kBlock = std::size_t{1} << 20;
    std::vector<std::vector<char>> blocks_;  // each reserved once, at its full size
    std::size_t size_ = 0;
  };

  static bool Used(const Entry& entry) { return entry.first < kRemoved; }
  static std::uint32_t KeyLength(const Entry& entry) { return entry.key_length & ~kHasValue; }
  std::string_view KeyOf(const Entry& entry) const {
    return {arena_.At(entry.key_offset), KeyLength(entry)};
  }
  // The length of the value `entry` keeps in `arena` (0 if none), and all its bytes there.
  static std::size_t ValueLengthIn(const Arena& arena, const Entry& entry);
  static std::size_t ArenaBytesIn(const Arena& arena, const Entry& entry);
  // The bucket holding `key`, or else the first free one of its probe (npos if none).
  std::size_t Probe(std::string_view key, std::uint32_t hash, bool* found) const;
  void Grow();
  void Rebuild(std::size_t bucket_count);
  void ReleaseList(Entry& entry);

  std::vector<Entry> buckets_;  // size 0 or a power of two
  Arena arena_;
  std::vector<std::vector<std::uint32_t>> lists_;  // further slots of keys with several lines
  std::vector<std::uint32_t> free_lists_;
  std::size_t used_ = 0;        // buckets with a key
  std::size_t removed_ = 0;     // buckets marked removed
  std::size_t dead_bytes_ = 0;  // arena bytes of erased keys
  std::size_t value_bytes_ = 0;
};

}  // namespace kv

#endif  // KV_STORE_KEY_TABLE_H_
