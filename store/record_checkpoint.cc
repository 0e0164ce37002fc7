// Record store: what the journaled write path asks of it. The checks a write gets before it
// is journaled (CheckPlacement, CanRewrite, AdmitGrowth, RoomFor), and the checkpoints that
// bring a set's record file up to its pending writes in three steps (BeginCheckpoint,
// WriteCheckpoint, FinishCheckpoint), with Holds and SyncDirectory beside them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/file_system.h"
#include "store/line_index.h"
#include "store/record_line.h"
#include "store/record_store.h"

namespace kv {

struct CheckpointPlan::State {
  enum class Kind { kFlush, kRewrite };
  Kind kind = Kind::kFlush;
  int set = 0;
  UniqueFd source;        // the record file (its own descriptor, for use without the set's lock)
  UniqueFd temp;          // the new file, once written
  FileIdentity identity;  // the record file as the plan found it
  std::vector<LineIndex::Line> cut;
  std::vector<std::string_view> cut_keys;
  std::string tail;  // the new lines, written after the copied bytes (or appended)

  // The tail's buffer is the thread's, kept from one checkpoint to its next (see KeptTail).
  State() { tail.swap(KeptTail()); }
  ~State() {
    tail.clear();
    if (tail.capacity() <= kKeptTailBytes) KeptTail().swap(tail);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // A buffer of new lines of 256 KiB or more comes from the allocator's arena that hands its
  // pages back at once (base/heap.cc): made anew for each checkpoint, its pages would be
  // faulted in again every time. So each thread keeps the last one, up to this size.
  static constexpr std::size_t kKeptTailBytes = std::size_t{8} << 20;
  static std::string& KeptTail() {
    thread_local std::string kept;
    return kept;
  }
  std::span<const RecordWrite> writes;  // of a rewrite, whose tail the next step formats
  std::uint64_t size_after = 0;
  std::uint64_t written = 0;
};

CheckpointPlan::CheckpointPlan() = default;
CheckpointPlan::~CheckpointPlan() = default;
CheckpointPlan::CheckpointPlan(CheckpointPlan&&) noexcept = default;
CheckpointPlan& CheckpointPlan::operator=(CheckpointPlan&&) noexcept = default;

std::uint64_t CheckpointPlan::bytes_written() const { return state_ ? state_->written : 0; }

bool CheckpointPlan::in_file() const { return state_ && state_->kind == State::Kind::kFlush; }

Placement RecordStore::CheckPlacement(std::string_view key, bool create, const RecordCheck* ahead) {
  SetFiles& files = FilesOf(key);
  CallerHolds(files);
  const RecordHold hold(*this, files);
  Placement placement;
  placement.result = OpenRecord(files, create, ahead);
  if (placement.result == StoreResult::kIoError && create) {
    errno = files.error;
    ReportOpenError(files);
  }
  if (placement.result != StoreResult::kOk) return placement;
  placement.file_size = files.index.size();
  placement.key_bytes = files.index.BytesOf(key);
  placement.present = placement.key_bytes > 0;
  return placement;
}

bool RecordStore::DataDirWritable(std::uint64_t epoch) const {
  if (data_dir_.fd() < 0) return false;
  if (watch_) {
    if (epoch == 0) epoch = watch_->Poll();
    if (watch_->Unchanged(DirGroup(), dir_epoch_.load(std::memory_order_acquire))) return true;
  }
  if (CurrentFileSystem().FaccessAt(data_dir_.fd(), ".", W_OK, AT_EACCESS) != 0) return false;
  if (watch_) StoreLater(dir_epoch_, epoch);
  return true;
}

bool RecordStore::TempCanBeMade(int set, std::uint64_t epoch) const {
  const SetFiles& files = files_[set];
  if (watch_) {
    if (epoch == 0) epoch = watch_->Poll();
    if (watch_->Unchanged(files.set, files.temp_epoch.load(std::memory_order_acquire))) {
      return true;
    }
  }
  if (!FreshFileCanBeMade(data_dir_, files.temp_name)) return false;
  if (watch_) StoreLater(files.temp_epoch, epoch);
  return true;
}

bool RecordStore::AdmitGrowth(std::uint64_t size_before, std::uint64_t size_after,
                              std::uint64_t written, std::uint64_t extra) {
  // A file the process may not make that long (RLIMIT_FSIZE) would fail to be written.
  if (size_after > size_before && size_after > FileSizeLimit()) return false;
  return space_->Admit(size_before, size_after, written, extra);
}

bool RecordStore::RoomFor(std::uint64_t bytes) { return space_->Fits(bytes); }

bool RecordStore::Holds(int set, std::span<const RecordWrite> writes) {
  SetFiles& files = files_[set];
  CallerHolds(files);
  const RecordHold hold(*this, files);
  const bool puts = std::any_of(writes.begin(), writes.end(), [](const RecordWrite& write) {
    return write.kind == RecordWrite::Kind::kPut;
  });
  const StoreResult opened = OpenRecord(files, /*create=*/false);
  if (opened == StoreResult::kNotFound) return !puts;
  if (opened != StoreResult::kOk || files.index.last_line_open()) return false;
  std::vector<std::string> expected;       // the put lines, from the last
  std::uint64_t end = files.index.size();  // where the next put's line must end, from the back
  for (auto write = writes.rbegin(); write != writes.rend(); ++write) {
    if (!FitsOneLine(*write)) return false;
    const std::vector<LineIndex::Line> lines = files.index.LinesOf(write->key);
    if (write->kind == RecordWrite::Kind::kDelete) {
      if (!lines.empty()) return false;
      continue;
    }
    const std::string line = FormatRecordLine(write->key, write->value);
    if (lines.size() != 1 || lines[0].length != line.size() ||
        lines[0].offset + lines[0].length != end) {
      return false;
    }
    end = lines[0].offset;
    expected.push_back(line);
  }
  std::string lines;
  for (auto line = expected.rbegin(); line != expected.rend(); ++line) lines += *line;
  std::string tail;
  return lines.empty() ||
         (ReadExactlyAt(files.record.get(), end, lines.size(), tail) && tail == lines);
}

bool RecordStore::SyncDirectory() const { return kv::SyncDirectory(data_dir_); }

CheckpointStep RecordStore::BeginCheckpoint(int set, std::span<const RecordWrite> writes,
                                            CheckpointPlan& plan, const RecordWrite* first) {
  plan.state_ = std::make_unique<CheckpointPlan::State>();
  CheckpointPlan::State& state = *plan.state_;
  state.set = set;
  SetFiles& files = files_[set];
  CallerHolds(files);
  if (writes.empty()) return CheckpointStep::kDone;

  const bool puts = std::any_of(writes.begin(), writes.end(), [](const RecordWrite& write) {
    return write.kind == RecordWrite::Kind::kPut;
  });
  bool alone = !std::all_of(writes.begin(), writes.end(), FitsOneLine);
  {
    // Whatever another program made of the file since it was last looked at is what the
    // writes apply to: one look per checkpoint.
    const RecordHold hold(*this, files);
    if (files.identity && IdentityOf(data_dir_, files.record_name) != files.identity) Forget(files);
  }
  if (!alone) {
    // One hold for the rest: the descriptor it takes stays the record file's to the end.
    const RecordHold hold(*this, files);
    const StoreResult opened = OpenRecord(files, /*create=*/puts);
    if (opened == StoreResult::kNotFound) return CheckpointStep::kDone;  // deletes, no file
    if (opened != StoreResult::kOk) return CheckpointStep::kFailed;
    if (!files.index.last_line_open()) return PlanTogether(files, writes, state);
  }
  // One at a time, as ApplyBatch makes what the line format or the file cannot take together;
  // the sequence's own first write before them.
  if (first != nullptr && ApplyAlone(*first) == StoreResult::kIoError) {
    return CheckpointStep::kFailed;
  }
  for (const RecordWrite& write : writes) {
    if (ApplyAlone(write) == StoreResult::kIoError) return CheckpointStep::kFailed;
  }
  const RecordHold hold(*this, files);
  if (OpenRecord(files, /*create=*/false) != StoreResult::kOk) return CheckpointStep::kDone;
  return FlushLater(files, state);
}

// What was made in place is flushed in the next step, without the lock, through a descriptor
// of its own; without a descriptor to spare, now. REQUIRES: the set's lock and a RecordHold;
// the record file open.
CheckpointStep RecordStore::FlushLater(SetFiles& files, CheckpointPlan::State& state) {
  state.source = UniqueFd(::fcntl(files.record.get(), F_DUPFD_CLOEXEC, 0));
  if (state.source.valid()) return CheckpointStep::kWrite;
  return SyncFile(files.record.get()) ? CheckpointStep::kDone : CheckpointStep::kFailed;
}

// The checkpoint of writes that fit one line each into a file whose last line is whole: an
// append made at once, or a rewrite planned. REQUIRES: the set's lock and a RecordHold; the
// record file open and indexed.
CheckpointStep RecordStore::PlanTogether(SetFiles& files, std::span<const RecordWrite> writes,
                                         CheckpointPlan::State& state) {
  LineIndex& index = files.index;
  std::uint64_t cut_bytes = 0;
  for (const RecordWrite& write : writes) {
    const std::vector<LineIndex::Line> lines = index.LinesOf(write.key);
    if (lines.empty()) continue;
    for (const LineIndex::Line& line : lines) cut_bytes += line.length;
    state.cut.insert(state.cut.end(), lines.begin(), lines.end());
    state.cut_keys.push_back(write.key);
  }
  std::uint64_t tail_bytes = 0;
  for (const RecordWrite& write : writes) {
    if (write.kind == RecordWrite::Kind::kPut)
      tail_bytes += write.key.size() + write.value.size() + 2;
  }
  state.size_after = index.size() - cut_bytes + tail_bytes;

  if (state.cut.empty()) {
    for (const RecordWrite& write : writes) {
      if (write.kind == RecordWrite::Kind::kPut)
        AppendRecordLine(state.tail, write.key, write.value);
    }
    // An append in place, under the lock (one write); only its flush waits for the next step.
    if (state.tail.empty()) return CheckpointStep::kDone;
    space_->Spend(state.tail.size());
    if (!AppendWhole(files.record.get(), state.tail, index.size())) {
      Forget(files);
      return CheckpointStep::kFailed;
    }
    IndexAppended(files, state.tail);
    Identify(files, files.record.get());
    state.written = state.tail.size();
    return FlushLater(files, state);
  }

  std::sort(state.cut.begin(), state.cut.end(),
            [](const LineIndex::Line& a, const LineIndex::Line& b) { return a.offset < b.offset; });
  state.kind = CheckpointPlan::State::Kind::kRewrite;
  state.writes = writes;  // their lines are formatted without the lock
  state.identity = *files.identity;
  state.written = state.size_after;
  space_->Spend(state.size_after);
  // The copy is made without the lock, from a descriptor of its own.
  state.source = UniqueFd(::fcntl(files.record.get(), F_DUPFD_CLOEXEC, 0));
  return state.source.valid() ? CheckpointStep::kWrite : CheckpointStep::kFailed;
}

CheckpointStep RecordStore::WriteCheckpoint(CheckpointPlan& plan) {
  CheckpointPlan::State& state = *plan.state_;
  if (state.kind == CheckpointPlan::State::Kind::kFlush) {
    return SyncFile(state.source.get()) ? CheckpointStep::kDone : CheckpointStep::kFailed;
  }
  const SetFiles& files = files_[state.set];
  state.tail.clear();
  for (const RecordWrite& write : state.writes) {
    if (write.kind == RecordWrite::Kind::kPut) AppendRecordLine(state.tail, write.key, write.value);
  }
  for (int attempt = 0;; ++attempt) {
    UniqueFd temp = MakeFreshFile(data_dir_, files.temp_name);
    std::optional<std::uint64_t> copied;
    if (temp.valid()) {
      copied =
          CopySpans(state.source.get(), SpansAround(state.cut, state.identity.size), temp.get());
    }
    bool ok = copied && WriteAllAt(temp.get(), *copied, state.tail);
    ok = ok && SetAppend(temp.get()) && SyncFile(temp.get());
    if (ok) {
      state.temp = std::move(temp);
      return CheckpointStep::kWrite;
    }
    const int error = errno;
    if (temp.valid()) UnlinkIn(data_dir_, files.temp_name);
    if (attempt == 0 && OutOfSpace(error)) {
      closer_.WaitUntilClosed();
      continue;
    }
    errno = error;
    return CheckpointStep::kFailed;
  }
}

CheckpointStep RecordStore::FinishCheckpoint(CheckpointPlan& plan) {
  CheckpointPlan::State& state = *plan.state_;
  if (state.kind == CheckpointPlan::State::Kind::kFlush) return CheckpointStep::kDone;
  SetFiles& files = files_[state.set];
  CallerHolds(files);
  const RecordHold hold(*this, files);
  // The plan holds only while the path names the file it was made from, unchanged.
  if (files.identity != state.identity ||
      IdentityOf(data_dir_, files.record_name) != state.identity) {
    UnlinkIn(data_dir_, files.temp_name);
    Forget(files);  // the next plan reads the file afresh
    return CheckpointStep::kRetry;
  }
  if (!RenameIn(data_dir_, files.temp_name, files.record_name)) {
    const int error = errno;
    UnlinkIn(data_dir_, files.temp_name);
    errno = error;
    return CheckpointStep::kFailed;
  }
  LineIndex& index = files.index;
  for (const std::string_view key : state.cut_keys) index.Remove(key);
  IndexAppended(files, state.tail);
  Identify(files, state.temp.get());
  closer_.Close(std::move(files.record));
  files.record = std::move(state.temp);
  return CheckpointStep::kDone;
}

}  // namespace kv
