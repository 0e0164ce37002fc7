// In-memory index of one record file: for every key token, the lines that carry it, and
// where each of those lines stands in the file; and, for the keys whose owner chose to keep
// it, the value token of the key's first line, so that a lookup needs no read of the file.
//
// Lines are numbered by slots in file order; a new line takes the next slot. A removed line
// keeps its slot with a length of 0. The offset of a line is the sum of the lengths of the
// slots before it, kept in a Fenwick tree, so removing lines anywhere in the file costs
// O(log n) per line and shifts nothing; slots are renumbered once dead ones outnumber live.
//
// Not thread-safe: the owner serialises all use (the record store's per-set contract).
#ifndef KV_STORE_LINE_INDEX_H_
#define KV_STORE_LINE_INDEX_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "store/key_table.h"

namespace kv {

class LineIndex {
 public:
  // Bytes of one line in the file; `length` counts its line feed, if it has one.
  struct Line {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const Line&) const = default;
  };

  // Forgets every line: the index of an empty file.
  void Clear();

  // Records a line of `length` bytes, ending in a line feed, at the end of the file. `key` is
  // its key token (none for a line without one). `value`, if given, is its value token, kept
  // while the line is the first of its key (it is ignored if the key has a line already).
  // REQUIRES: !value || value->size() <= KeyTable::kMaxValue.
  void Append(std::optional<std::string_view> key, std::uint64_t length,
              std::optional<std::string_view> value = std::nullopt);

  // Records the file's last line, which has no line feed. `key` is its key token as it is;
  // `key_when_terminated` the token it carries once a line feed is added. REQUIRES: no line
  // is open already.
  void AppendOpenLine(std::optional<std::string_view> key,
                      std::optional<std::string_view> key_when_terminated, std::uint64_t length);

  // True while the file's last line has no line feed.
  bool last_line_open() const { return open_.has_value(); }

  // Accounts for a line feed added to the open last line. REQUIRES: last_line_open().
  void TerminateLastLine();

  // The first line carrying `key`, if any.
  std::optional<Line> FirstLineOf(std::string_view key) const;

  // The value token kept for the first line of `key`, if one is kept. Valid until the next
  // change of the index.
  std::optional<std::string_view> KeptValueOf(std::string_view key) const;

  // The bytes of all kept value tokens.
  std::size_t kept_bytes() const { return by_key_.value_bytes(); }

  // Every line carrying `key`, in file order; empty if none.
  std::vector<Line> LinesOf(std::string_view key) const;

  // The bytes of the lines carrying `key` (0 if none), without their offsets.
  std::uint64_t BytesOf(std::string_view key) const;

  // Forgets every line carrying `key`, as when they are cut out of the file. If the open
  // last line is among them, the file afterwards ends in a line feed.
  void Remove(std::string_view key);

  // Bytes in the file.
  std::uint64_t size() const { return size_; }

  // The distinct key tokens of its lines.
  std::size_t key_count() const { return by_key_.size(); }

 private:
  struct OpenLine {
    std::uint32_t slot;
    std::optional<std::string> key;
    std::optional<std::string> key_when_terminated;
  };

  void PushSlot(std::uint64_t length);
  void AddToSlot(std::uint32_t slot, std::int64_t delta);
  std::uint64_t OffsetOf(std::uint32_t slot) const;
  Line LineAt(std::uint32_t slot) const { return {OffsetOf(slot), lengths_[slot]}; }
  void Compact();

  KeyTable by_key_;
  std::vector<std::uint64_t> lengths_;  // per slot; 0 once removed
  std::vector<std::uint64_t> tree_;     // Fenwick tree over lengths_
  std::optional<OpenLine> open_;
  std::uint64_t size_ = 0;
  std::size_t dead_slots_ = 0;
};

// The spans of a file of `size` bytes around the lines `cut` (lines of it, in file order):
// what a rewrite without them copies.
std::vector<FileSpan> SpansAround(std::span<const LineIndex::Line> cut, std::uint64_t size);

}  // namespace kv

#endif  // KV_STORE_LINE_INDEX_H_
