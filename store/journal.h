// The journal of the data directory: every put and delete, appended before it is answered, so
// that the record files may follow the answers in the background (checkpoints).
//
// The journal is a sequence of segments, "journal_<n>.log" (journal_format.h has them byte by
// byte). Writes are numbered by their positions in the journal (JournalPosition: the segment
// and the write's place in it), which grow in the order they were journaled. One Append
// writes a whole batch of writes, of any sets, with one write() to the newest segment; a
// segment grows to segment_bytes() and the next append starts a new one.
//
// Checkpoint marks (Mark) say which writes a set's record file holds, once the file and the
// directory are flushed; replay passes over the writes they cover.
//
// Flushes (sync_mode.h says what they promise):
//   kAlways       Append flushes the segment (fdatasync) before it returns; a new segment and
//                 the directory that names it are flushed before any write goes into it. A
//                 thread of the journal's own makes each next segment ahead, its header and
//                 zeros written and flushed (JournalWriter::Prepare), and the segment that
//                 needs it takes it by a rename: appends then meet blocks already written
//                 within the file's size, and each flush writes their bytes alone, not the
//                 file system's record of new blocks and a new size as well. The first is 1
//                 MiB, made when the journal opens; each next is twice as long, up to the
//                 segment size. Once they are that long, a segment that goes is kept (one at a
//                 time, renamed to kJournalFreeName) and the next spare is made of its file
//                 (JournalWriter::Recycle): its blocks are written already, so the disk is not
//                 written a second time with zeros for every byte the journal takes. Its old
//                 records stand after the end record of each append, and their checksums, salted
//                 for their own segment, never check in the new one (journal_format.h).
//   kEverySecond  a thread of the journal's own flushes the segments once a second when they
//                 have grown, and the directory after a new segment was started. A full
//                 segment is not flushed when the next one starts (that flush, on the thread
//                 that appends, would hold up every write for tens of milliseconds under a
//                 load of large values), but by the next Flush, before the newer segments; the
//                 next segment's start record lets replay tell whether a power cut took its
//                 end (journal_format.h). The write-back of a segment's bytes is started after
//                 each MiB appended, so that a flush finds little left to write.
//   kNo           the journal never flushes a segment itself.
// A segment goes (Retire) only when no set still needs a write in it: every write it holds is
// in a record file whose new bytes were flushed (a checkpoint's own step), and the directory,
// which names the renamed record files, is flushed by Retire before the segment is unlinked.
// Segments are unlinked oldest first, one Retire at a time, and none while an older one could
// not be: a replay reads every segment that stands, in order, and older writes replayed with
// no newer ones after them (the segment between gone) would take back what the files hold.
//
// Room: each segment reserves its whole size on the disk when it is made (fallocate), so that
// appending to it does not meet a full disk; segments are 64 MiB, or 1/64 of the free space
// when that is less, and no less than 16 KiB, and never longer than the process may write to
// a file (RLIMIT_FSIZE); a segment made ahead is as long as its zeros, or as the file of the
// segment it was made of (kAlways). A batch that does not fit the room left starts a new
// segment; if that cannot be made, it goes into the full one all the same. A spare that cannot
// be made (a full disk) leaves the next segment to be made as without one.
//
// Thread-safe: one mutex guards the segments; Append, Retire and the flush thread may run
// concurrently. Append holds it across its write (and flush, with kAlways).
#ifndef KV_STORE_JOURNAL_H_
#define KV_STORE_JOURNAL_H_

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/counter.h"
#include "base/directory.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "store/journal_format.h"
#include "store/journal_writer.h"
#include "store/sync_mode.h"

namespace kv {

// What the journal counts, for observers (Journal::counters). Thread-safe; no lock taken.
struct JournalCounters {
  Counter appends;          // batches appended
  Counter appended_bytes;   // their bytes, and those of checkpoint marks
  Counter append_failures;  // batches that could not be written (or flushed, with kAlways)
  Gauge bytes;              // bytes of every segment that stands, as bytes() gives them
};

class Journal {
 public:
  // Starts a journal in `dir` for writes placed under `sets`, whose first new segment is
  // number `first_segment` (above every segment that stands there). `kept`, ascending, are
  // segments that stand there still and hold writes some set has pending (a replay could not
  // place them): they go as the others do. nullptr, with errno set, if the segment cannot be
  // made.
  static std::unique_ptr<Journal> Open(Directory dir, int sets, SyncMode sync,
                                       std::uint64_t first_segment,
                                       const std::vector<std::uint64_t>& kept = {});
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends `records` (encoded by AppendJournalRecord), which hold `count` writes, and gives
  // the sequence number of the first of them; the others follow it. nullopt, with errno set,
  // if they could not be written (or, with kAlways, flushed): then none of them is journaled.
  std::optional<std::uint64_t> Append(std::string_view records, std::size_t count)
      EXCLUDES(mutex_);

  // The sequence number the next journaled write gets.
  std::uint64_t next_sequence() const EXCLUDES(mutex_);

  // Removes the segments all of whose writes are below `needed`, the lowest sequence number
  // that some set still holds pending, and appends `marks`: the directory is flushed first,
  // so that the checkpoints behind them are durable. Never removes the newest segment. A
  // segment that could not be unlinked, and every newer one, stay for the next call.
  void Retire(std::uint64_t needed, const std::vector<JournalMark>& marks)
      EXCLUDES(retire_mutex_, mutex_);

  // Removes every segment (a clean stop). REQUIRES: nothing is pending and no Append runs or
  // follows. False, with errno set, if one could not be removed.
  bool RemoveAll() EXCLUDES(retire_mutex_, mutex_);

  // Flushes the segments with bytes not flushed now, oldest first (and the directory, if a
  // segment was started since it was last flushed), unless the mode is kNo. A checkpoint calls it before it changes a record
  // file, so that no record file holds a write that a power cut could take from the journal:
  // what survives is then the writes up to some point, in every file alike.
  bool Flush() EXCLUDES(mutex_);

  SyncMode sync() const { return sync_; }
  std::uint64_t segment_bytes() const { return segment_bytes_; }
  // Bytes of every segment that stands (for observers).
  std::uint64_t bytes() const EXCLUDES(mutex_);
  // How many segments stand, the newest included; read without the journal's lock (so under
  // another), as of some moment of the call.
  std::size_t segments() const { return segment_count_.load(std::memory_order_acquire); }

  const JournalCounters& counters() const { return counters_; }

 private:
  struct Segment {
    std::uint64_t number;
    std::uint64_t first_sequence;  // of its first write
    std::uint64_t bytes;
    std::uint64_t capacity = 0;  // what it was made for; 0 if unknown (made by an earlier run)
  };

  Journal(Directory dir, int sets, SyncMode sync, std::uint64_t segment_bytes);
  // Makes segment `number` the newest; with `previous_bytes`, its first record says how long
  // the segment before it was.
  bool StartSegment(std::uint64_t number, std::optional<std::uint64_t> previous_bytes)
      REQUIRES(mutex_);
  void FlushEverySecond() EXCLUDES(mutex_);
  // kAlways: makes spare_ whenever want_spare_ asks for one, until stopping_.
  void PrepareSpares() EXCLUDES(mutex_);
  // The length of the next spare segment; each is twice the one before, up to segment_bytes_.
  std::uint64_t NextSpareBytes() REQUIRES(mutex_);
  // Ends the threads of the journal and removes the spare segment and the free file.
  void StopThreads() EXCLUDES(mutex_);
  // Removes a segment that went: with kAlways, one of the full size becomes the free file while
  // there is none, else it is unlinked. False, errno set, if it still stands.
  bool RemoveSegment(const Segment& segment) REQUIRES(retire_mutex_) EXCLUDES(mutex_);
  // Sets counters_.bytes from segments_.
  void ShowBytes() REQUIRES(mutex_);

  const Directory dir_;
  const int sets_;
  const SyncMode sync_;
  const std::uint64_t segment_bytes_;

  // Held across a whole Retire or RemoveAll, so that segments are unlinked in their order.
  Mutex retire_mutex_ ACQUIRED_BEFORE(mutex_);
  // Segments no longer in segments_ that still stand, oldest first.
  std::deque<Segment> unlinking_ GUARDED_BY(retire_mutex_);
  mutable Mutex mutex_;
  std::optional<JournalWriter> writer_ GUARDED_BY(mutex_);  // the newest segment
  std::deque<Segment> segments_ GUARDED_BY(mutex_);          // oldest first; back() is writer_'s
  std::atomic<std::size_t> segment_count_{0};  // segments_.size(), written under mutex_
  JournalCounters counters_;
  std::uint64_t next_sequence_ GUARDED_BY(mutex_) = 0;  // set by the first segment
  bool unflushed_ GUARDED_BY(mutex_) = false;  // the newest segment has bytes not flushed
  // kEverySecond: segments before the newest with bytes not flushed, oldest first.
  std::vector<JournalWriter> unflushed_previous_ GUARDED_BY(mutex_);
  bool name_unflushed_ GUARDED_BY(mutex_) = false;  // a segment started since the last dir flush
  // kAlways: the next segment, made ahead (JournalWriter::Prepare) by preparer_ at
  // kJournalSpareName, which StartSegment renames; a new one is made once want_spare_ asks.
  std::optional<JournalWriter> spare_ GUARDED_BY(mutex_);
  bool want_spare_ GUARDED_BY(mutex_) = false;
  std::uint64_t spare_bytes_ GUARDED_BY(mutex_);  // of the next one
  // kAlways: a segment that went stands at kJournalFreeName, for preparer_ to make the next
  // spare of (JournalWriter::Recycle) in place of zeros.
  bool free_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  CondVar stop_;  // stopping_, want_spare_
  std::thread flusher_;   // kEverySecond only
  std::thread preparer_;  // kAlways only
};

}  // namespace kv

#endif  // KV_STORE_JOURNAL_H_
