// The journal's segments: appending, flushing, starting and retiring them.
#include "store/journal.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/file_system.h"
#include "store/journal_format.h"
#include "store/record_store.h"

namespace kv {
namespace {

constexpr std::uint64_t kLargestSegment = std::uint64_t{64} << 20;
constexpr std::uint64_t kSmallestSegment = std::uint64_t{16} << 10;
// With kAlways, the first segment made ahead; each next one is twice as long, up to the
// segment size, so that zeroing them costs about what the journal writes.
constexpr std::uint64_t kFirstSpareBytes = std::uint64_t{1} << 20;
constexpr std::chrono::seconds kFlushEvery{1};
// Appended bytes beyond which, with kEverySecond, the segment's write-back is started.
constexpr std::uint64_t kWritebackEvery = std::uint64_t{1} << 20;

// A segment's size for the file system of `dir`: kLargestSegment, or a 64th of its free space
// when that is less (a small file system gets small segments), and no less than
// kSmallestSegment; never more than the process may write to one file.
std::uint64_t SegmentBytesFor(const Directory& dir) {
  std::uint64_t bytes = kLargestSegment;
  struct statvfs st;
  if (dir.fd() >= 0 && CurrentFileSystem().Fstatvfs(dir.fd(), &st) == 0) {
    const std::uint64_t free =
        static_cast<std::uint64_t>(st.f_bavail) * (st.f_frsize > 0 ? st.f_frsize : st.f_bsize);
    bytes = std::clamp(free / 64, kSmallestSegment, kLargestSegment);
  }
  return std::min(bytes, FileSizeLimit());
}

// Flushes the file `name` of `dir` through a descriptor of its own.
bool FlushFile(const Directory& dir, const std::string& name) {
  const UniqueFd fd = OpenFile(dir, name, O_RDONLY);
  return fd.valid() && SyncFile(fd.get());
}

}  // namespace

std::unique_ptr<Journal> Journal::Open(Directory dir, int sets, SyncMode sync,
                                       std::uint64_t first_segment,
                                       const std::vector<std::uint64_t>& kept) {
  const std::uint64_t segment_bytes = SegmentBytesFor(dir);
  std::unique_ptr<Journal> journal(new Journal(std::move(dir), sets, sync, segment_bytes));
  // A spare an earlier run left may be cut short anywhere; a free file is no segment.
  UnlinkIn(journal->dir_, kJournalSpareName);
  UnlinkIn(journal->dir_, kJournalFreeName);
  {
    const MutexLock lock(journal->mutex_);
    for (const std::uint64_t number : kept) {
      journal->segments_.push_back(
          {.number = number, .first_sequence = JournalPosition(number, 1), .bytes = 0});
    }
    if (sync == SyncMode::kAlways) {
      // The first segment is made ahead too, here: each flush of it then writes its bytes
      // alone.
      journal->spare_ = JournalWriter::Prepare(journal->dir_, std::string(kJournalSpareName),
                                               sets, journal->NextSpareBytes());
    }
    if (!journal->StartSegment(first_segment, std::nullopt)) return nullptr;
    journal->segment_count_.store(journal->segments_.size(), std::memory_order_release);
  }
  if (sync == SyncMode::kEverySecond) {
    journal->flusher_ = std::thread([raw = journal.get()] { raw->FlushEverySecond(); });
  }
  if (sync == SyncMode::kAlways) {
    journal->preparer_ = std::thread([raw = journal.get()] { raw->PrepareSpares(); });
  }
  return journal;
}

Journal::Journal(Directory dir, int sets, SyncMode sync, std::uint64_t segment_bytes)
    : dir_(std::move(dir)),
      sets_(sets),
      sync_(sync),
      segment_bytes_(segment_bytes),
      spare_bytes_(std::min(kFirstSpareBytes, segment_bytes)) {}

Journal::~Journal() { StopThreads(); }

void Journal::StopThreads() {
  bool spare = false;
  bool free = false;
  {
    const MutexLock lock(mutex_);
    stopping_ = true;
  }
  stop_.NotifyAll();
  if (flusher_.joinable()) flusher_.join();
  if (preparer_.joinable()) preparer_.join();
  {
    const MutexLock lock(mutex_);
    spare = spare_.has_value();
    spare_.reset();
    free = free_;
    free_ = false;
  }
  if (spare) UnlinkIn(dir_, kJournalSpareName);
  if (free) UnlinkIn(dir_, kJournalFreeName);
}

void Journal::PrepareSpares() {
  UniqueLock lock(mutex_);
  for (;;) {
    while (!stopping_ && (spare_ || !want_spare_)) stop_.Wait(mutex_);
    if (stopping_) return;
    want_spare_ = false;
    const std::uint64_t bytes = NextSpareBytes();
    const bool recycle = free_;
    free_ = false;
    lock.unlock();
    std::optional<JournalWriter> spare;
    if (recycle) {
      spare = JournalWriter::Recycle(dir_, std::string(kJournalFreeName),
                                     std::string(kJournalSpareName), sets_);
      if (!spare) UnlinkIn(dir_, kJournalFreeName);
    }
    if (!spare) {
      spare = JournalWriter::Prepare(dir_, std::string(kJournalSpareName), sets_, bytes);
    }
    lock.lock();
    // One that could not be made (a full disk) is tried again at the next segment.
    spare_ = std::move(spare);
  }
}

std::uint64_t Journal::NextSpareBytes() {
  const std::uint64_t bytes = spare_bytes_;
  spare_bytes_ = std::min(2 * spare_bytes_, segment_bytes_);
  return bytes;
}

bool Journal::StartSegment(std::uint64_t number, std::optional<std::uint64_t> previous_bytes) {
  std::optional<JournalWriter> writer;
  if (sync_ == SyncMode::kAlways) {
    want_spare_ = true;
    stop_.NotifyAll();
  }
  if (spare_) {
    writer = std::move(spare_);
    spare_.reset();
    if (!writer->TakeName(number)) {
      writer->Unlink();
      writer.reset();
    }
  }
  if (!writer) writer = JournalWriter::Create(dir_, number, sets_, segment_bytes_);
  if (!writer) return false;
  if (previous_bytes) {
    std::string start;
    AppendJournalStart(start, *previous_bytes);
    if (!writer->Append(start)) {
      writer->Unlink();
      return false;
    }
  }
  // With kAlways no answer may rest on a segment whose name could still vanish.
  if (sync_ == SyncMode::kAlways && (!writer->Sync() || !SyncDirectory(dir_))) {
    writer->Unlink();
    return false;
  }
  next_sequence_ = JournalPosition(number, 1);
  segments_.push_back({.number = number,
                       .first_sequence = next_sequence_,
                       .bytes = writer->size(),
                       .capacity = writer->capacity()});
  segment_count_.store(segments_.size(), std::memory_order_release);
  ShowBytes();
  writer_ = std::move(writer);
  name_unflushed_ = sync_ != SyncMode::kAlways;
  return true;
}

std::optional<std::uint64_t> Journal::Append(std::string_view records, std::size_t count) {
  const MutexLock lock(mutex_);
  if (!writer_) {
    errno = EBADF;
    return std::nullopt;
  }
  if (writer_->size() + records.size() > writer_->capacity() && segments_.back().first_sequence !=
                                                                next_sequence_) {
    // The next segment takes the writes; the full one is flushed later, before the next
    // (Flush), and the next one's start record tells replay where it ended. If the next one
    // cannot be made, the writes still go to this one: beyond its reserved room they may meet
    // a full disk, and then fail.
    // With kAlways the full segment is flushed first all the same, cheaply (its writes are):
    // its marks may not be, and answers will rest on the next segment, which replay passes
    // over if this one lost its end.
    std::optional<JournalWriter> previous = std::move(writer_);
    writer_.reset();
    const bool ready = sync_ != SyncMode::kAlways || previous->Sync();
    if (ready && StartSegment(segments_.back().number + 1, previous->size())) {
      if (sync_ == SyncMode::kEverySecond && unflushed_) {
        unflushed_previous_.push_back(std::move(*previous));
      }
      unflushed_ = false;
    } else {
      writer_ = std::move(previous);
    }
  }
  if (!writer_->Append(records) || (sync_ == SyncMode::kAlways && !writer_->Sync())) {
    counters_.append_failures.Add();
    return std::nullopt;
  }
  counters_.appends.Add();
  counters_.appended_bytes.Add(records.size());
  // The segment is flushed once a second and at each checkpoint: begun early, the disk's
  // writing leaves each flush little to wait for.
  if (sync_ == SyncMode::kEverySecond && writer_->unstarted() >= kWritebackEvery) {
    writer_->StartWriteback();
  }
  segments_.back().bytes = writer_->size();
  ShowBytes();
  unflushed_ = true;
  const std::uint64_t first = next_sequence_;
  next_sequence_ += count;
  return first;
}

std::uint64_t Journal::next_sequence() const {
  const MutexLock lock(mutex_);
  return next_sequence_;
}

void Journal::ShowBytes() {
  std::uint64_t total = 0;
  for (const Segment& segment : segments_) total += segment.bytes;
  counters_.bytes.Set(static_cast<std::int64_t>(total));
}

std::uint64_t Journal::bytes() const {
  const MutexLock lock(mutex_);
  std::uint64_t total = 0;
  for (const Segment& segment : segments_) total += segment.bytes;
  return total;
}

void Journal::Retire(std::uint64_t needed, const std::vector<JournalMark>& marks) {
  const MutexLock retiring(retire_mutex_);
  {
    const MutexLock lock(mutex_);
    while (segments_.size() > 1 && segments_[1].first_sequence <= needed) {
      const std::uint64_t number = segments_.front().number;
      unlinking_.push_back(segments_.front());
      segments_.pop_front();
      // Every write of it is in the record files: it need not be flushed.
      std::erase_if(unflushed_previous_,
                    [number](const JournalWriter& writer) { return writer.number() == number; });
    }
    segment_count_.store(segments_.size(), std::memory_order_release);
    ShowBytes();
  }
  if (unlinking_.empty() && marks.empty()) return;
  // The renames of the checkpoints that placed these writes must be durable before the only
  // other copy of the writes goes, or a mark passes over them.
  if (!SyncDirectory(dir_)) return;
  if (!marks.empty()) {
    std::string records;
    for (const JournalMark& mark : marks) AppendJournalMark(records, mark);
    const MutexLock lock(mutex_);
    // A mark that cannot be written only costs a replay some writes the files hold already.
    if (writer_ && writer_->Append(records)) {
      counters_.appended_bytes.Add(records.size());
      segments_.back().bytes = writer_->size();
      ShowBytes();
      unflushed_ = true;
    }
  }
  while (!unlinking_.empty()) {
    if (!RemoveSegment(unlinking_.front())) return;
    unlinking_.pop_front();
  }
}

bool Journal::RemoveSegment(const Segment& segment) {
  const std::string name = JournalSegmentName(segment.number);
  bool keep = false;
  {
    const MutexLock lock(mutex_);
    keep = sync_ == SyncMode::kAlways && !free_ && !stopping_ && segment.capacity == segment_bytes_;
  }
  if (keep && RenameIn(dir_, name, kJournalFreeName)) {
    {
      const MutexLock lock(mutex_);
      free_ = true;
    }
    // The rename removes the segment as an unlink would, but a file system may keep a later
    // unlink over a power cut and lose a rename before it: the segment would come back with
    // newer ones gone. So the rename is durable before anything else goes.
    return SyncDirectory(dir_);
  }
  return UnlinkIn(dir_, name) || errno == ENOENT;
}

bool Journal::RemoveAll() {
  // Under retire_mutex_, so that no Retire keeps a free file after the threads have gone.
  const MutexLock retiring(retire_mutex_);
  StopThreads();
  {
    const MutexLock lock(mutex_);
    writer_.reset();
    unflushed_previous_.clear();
    for (const Segment& segment : segments_) {
      unlinking_.push_back(segment);
    }
    segments_.clear();
    segment_count_.store(0, std::memory_order_release);
    ShowBytes();
  }
  if (!SyncDirectory(dir_)) return false;
  while (!unlinking_.empty()) {
    if (!UnlinkIn(dir_, JournalSegmentName(unlinking_.front().number)) && errno != ENOENT) {
      return false;
    }
    unlinking_.pop_front();
  }
  return SyncDirectory(dir_);
}

bool Journal::Flush() {
  if (sync_ == SyncMode::kNo) return true;
  std::string newest;
  bool name = false;
  std::vector<JournalWriter> previous;
  {
    const MutexLock lock(mutex_);
    if (!writer_ || (!unflushed_ && !name_unflushed_ && unflushed_previous_.empty())) return true;
    previous.swap(unflushed_previous_);
    unflushed_ = false;
    name = std::exchange(name_unflushed_, false);
    newest = writer_->name();
  }
  // Appends go on meanwhile: the flush covers at least what stood before it began. The
  // segments before the newest first, oldest first; then the newest segment's name, so that
  // its bytes count only once both are durable.
  std::size_t synced = 0;
  while (synced < previous.size() && previous[synced].Sync()) ++synced;
  const bool earlier = synced == previous.size();
  const bool named = earlier && (!name || SyncDirectory(dir_));
  const bool flushed = named && FlushFile(dir_, newest);
  if (flushed) return true;
  const int error = errno;
  const MutexLock lock(mutex_);
  unflushed_previous_.insert(unflushed_previous_.begin(),
                             std::make_move_iterator(previous.begin() + synced),
                             std::make_move_iterator(previous.end()));
  unflushed_ = true;
  name_unflushed_ = name_unflushed_ || name;
  errno = error;
  return false;
}

void Journal::FlushEverySecond() {
  for (;;) {
    {
      const MutexLock lock(mutex_);
      const auto until = std::chrono::steady_clock::now() + kFlushEvery;
      while (!stopping_ && std::chrono::steady_clock::now() < until) stop_.WaitUntil(mutex_, until);
      if (stopping_) return;
    }
    Flush();
  }
}

}  // namespace kv
