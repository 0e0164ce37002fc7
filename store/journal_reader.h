// The reader of one journal segment (journal_format.h): passes on the writes of its good part,
// in order, and says what it dropped after it and why.
#ifndef KV_STORE_JOURNAL_READER_H_
#define KV_STORE_JOURNAL_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "store/journal_format.h"
#include "store/record_store.h"

namespace kv {

// What reading a segment found.
struct JournalSegmentRead {
  std::uint64_t number = 0;
  std::string path;
  int sets = 0;                  // from the header; 0 if the header is not good
  std::uint64_t good_bytes = 0;  // the good part: header and whole good records (0 if none)
  std::uint64_t file_bytes = 0;  // the whole file
  std::uint64_t records = 0;     // the records passed on
  // From the segment's start record: the bytes of the segment before it when it began.
  std::optional<std::uint64_t> previous_bytes;
  // Empty if the whole file is good. Else one line naming the file, what was dropped from
  // where, and why, e.g. "journal_3.log: 17 bytes dropped from offset 4096 (checksum
  // mismatch)"; the reasons are "header cut short", "bad header", "record cut short", "record
  // too long", "checksum mismatch" and "malformed record".
  std::string dropped;
};

// The bytes ReadJournalSegment reads at a time.
inline constexpr std::size_t kJournalReadBlock = 1 << 20;

// Reads segment `number` of `dir` from the front and calls `on_write` with the write of each
// record of its good part, in file order; the write's views are valid during its call only.
// Memory stays at one record and one block of `block` bytes. The file is only read, never
// changed. A segment without a good header passes nothing. nullopt, with errno set, only if
// the file cannot be opened or read; the writes passed before a read error stand.
// REQUIRES: block >= 1.
// Checkpoint marks go to `on_mark` if it is given (and are passed over otherwise); they are
// not counted in `records`.
std::optional<JournalSegmentRead> ReadJournalSegment(
    const Directory& dir, std::uint64_t number,
    const std::function<void(const RecordWrite&)>& on_write, std::size_t block = kJournalReadBlock,
    const std::function<void(const JournalMark&)>& on_mark = nullptr);

// The same, of segment `number` open for reading as `fd` (read from offset 0, up to the size
// it has when the call begins), which `path` names in the result. A segment that was unlinked
// since it was opened reads as it stands. nullopt, with errno set, only if it cannot be read.
std::optional<JournalSegmentRead> ReadJournalSegmentFrom(
    int fd, std::uint64_t number, std::string path,
    const std::function<void(const RecordWrite&)>& on_write, std::size_t block = kJournalReadBlock,
    const std::function<void(const JournalMark&)>& on_mark = nullptr);

// Whether the segment after `before` is replayed, as its start record `next_start` (read by
// ReadJournalStart; none if it has none) says: it is, if it says that `before` ended where
// its good part ends or before; without one, if nothing of `before` was dropped. A segment
// numbered other than before.number + 1 counts as one without a start record.
bool JournalGoesOn(const JournalSegmentRead& before, std::uint64_t next_number,
                   std::optional<std::uint64_t> next_start);

// The start record of segment `number` of `dir`: the bytes of the segment before it when it
// began, if its header and first record are good and that record is a start. nullopt too if it
// cannot be read (which reading it whole then reports).
std::optional<std::uint64_t> ReadJournalStart(const Directory& dir, std::uint64_t number);

}  // namespace kv

#endif  // KV_STORE_JOURNAL_READER_H_
