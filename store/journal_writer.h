// The writer of one journal segment (journal_format.h): makes the segment with its header and
// appends batches of encoded records to it, numbered with the segment's salt and followed by
// an end record. A failed append leaves the file as it was; a crash during one can leave any
// first part of its bytes, whose whole records the reader passes on and whose last, cut record
// it drops.
#ifndef KV_STORE_JOURNAL_WRITER_H_
#define KV_STORE_JOURNAL_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/directory.h"
#include "base/file.h"

namespace kv {

// Appends to one segment file. Not thread-safe: one owner makes every call. Movable, not
// copyable; a moved-from writer may only be destroyed or assigned to.
class JournalWriter {
 public:
  // Makes segment `number` in `dir` afresh (MakeFreshFile: whatever stood at its name is
  // removed), writes its header for `sets` sets, and reserves `room` bytes of disk after the
  // header without changing the file's size, so that appends up to that much do not find the
  // disk full. A file system that cannot reserve is no failure; one that has no room for the
  // reservation (ENOSPC, EDQUOT) is. nullopt with errno set on any failure, and then no file is
  // left at the name. Nothing is synced: Sync() and SyncDirectory(dir) make the segment
  // durable. A number of 0 or fewer than 1 set fails with EINVAL before any file is made.
  static std::optional<JournalWriter> Create(const Directory& dir, std::uint64_t number, int sets,
                                             std::uint64_t room);

  // Makes the file `name` in `dir` afresh as a spare segment: its header for `sets` sets and zeros
  // up to `bytes` in all, flushed. Appends into it then change neither the file's size nor
  // the state of its blocks, so that a flush of them writes their bytes and nothing else.
  // TakeName makes it a segment; a reader takes the zeros after its records for its end. nullopt
  // with errno set on any failure, and then no file is left at the name.
  static std::optional<JournalWriter> Prepare(const Directory& dir, std::string name, int sets,
                                              std::uint64_t bytes);

  // Makes the file `from` in `dir`, a segment that went, the spare segment `name` in place of
  // one of zeros: renames it, flushes the directory (so that no power cut leaves its old name
  // to bytes that are about to change), and writes its header for `sets` sets over the old
  // one. Its old records stay after the header; the end record that TakeName writes keeps
  // them out. Its size is what the file had. nullopt with errno set on any failure, and then
  // no file is left at `name` (a file the rename failed for is left at `from`).
  static std::optional<JournalWriter> Recycle(const Directory& dir, const std::string& from,
                                              std::string name, int sets);

  // Writes an end record for segment `number` after the records, then renames the file to
  // that segment's name in its directory, which it then is. Nothing is synced. False, errno
  // set, if the write or the rename fails: the file keeps its name, and its records are as
  // they were.
  bool TakeName(std::uint64_t number);

  JournalWriter(JournalWriter&&) noexcept = default;
  JournalWriter& operator=(JournalWriter&&) noexcept = default;
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Writes `records` (whole encoded records, AppendJournalRecord, unsalted) at the end of the
  // segment, salted for it, and an end record after them, which the next append overwrites.
  // On failure returns false with errno set by the failing write, and the file is cut back to
  // size(), its records as they were before the call. Should even the cut fail, every later Append
  // fails (errno EIO) and the bytes past size() may hold part of `records`: the owner must go on in
  // a new segment and treat this one as ending at size(). Durable only after Sync().
  bool Append(std::string_view records);

  // Makes every appended byte durable (fdatasync). False with errno set if it fails.
  bool Sync();

  // Bytes appended since the last StartWriteback (or since the segment was made).
  std::uint64_t unstarted() const { return size_ - writeback_from_; }
  // Starts writing them to the disk, without waiting: the next Sync then waits for less.
  void StartWriteback();

  std::uint64_t number() const { return number_; }
  // The header and the records appended so far, in bytes.
  std::uint64_t size() const { return size_; }
  // The bytes the segment was made for: the `room` it was created with, or the whole file
  // when it was prepared. Appends beyond it go on, without what was made ready for them.
  std::uint64_t capacity() const { return capacity_; }
  // Its name in its directory.
  const std::string& name() const { return name_; }
  // Removes the file's name (the segment goes once the writer is gone), keeping errno.
  void Unlink() const;

 private:
  JournalWriter(UniqueFd fd, Directory dir, std::string name, std::uint64_t number,
                std::uint64_t size, std::uint64_t capacity)
      : fd_(std::move(fd)),
        dir_(std::move(dir)),
        name_(std::move(name)),
        number_(number),
        size_(size),
        capacity_(capacity) {}

  UniqueFd fd_;
  Directory dir_;
  std::string name_;
  std::uint64_t number_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t capacity_ = 0;
  std::uint64_t writeback_from_ = 0;
  bool broken_ = false;  // a failed append could not be cut back
  std::string salted_;   // the records of the last append, salted, and the end record
};

}  // namespace kv

#endif  // KV_STORE_JOURNAL_WRITER_H_
