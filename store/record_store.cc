// Record store: record files, their indexes, and their writes one at a time and in batches.
#include "store/record_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "base/file.h"
#include "base/file_system.h"
#include "store/kept_files.h"
#include "store/line_index.h"
#include "store/record_export.h"
#include "store/record_line.h"

namespace kv {

struct RecordStore::SetFiles {
  int set = 0;
  std::string record_path;
  std::string temp_path;
  LineIndex index;
  // The record file as `index` describes it; none until the index is built.
  std::optional<FileIdentity> identity;
  // The record file, open for reading and appending, while the path still names the file of
  // `identity`. Between operations it stays here when every set may keep its file open, and
  // is otherwise held by the store's KeptFiles.
  UniqueFd record;
  // Set by a failed attempt at a write or delete: the error of the step that failed, and
  // whether that step was opening (or creating) the record file.
  int error = 0;
  bool open_failed = false;
  // The batch count (RecordStore::batches_) read before the last look that found the path
  // naming the file of `identity`; written under the set's lock, read also without it.
  std::atomic<std::uint64_t> checked_batch{0};
  // The kept value bytes of `index` counted against the store's budget, and those about to be.
  std::size_t kept_counted = 0;
};

// Holds a set's record file for the length of one operation: takes it from the kept files
// when it starts and gives it back when it ends.
// It also settles the set's count of kept value bytes.
class RecordStore::RecordHold {
 public:
  RecordHold(RecordStore& store, SetFiles& files)
      : store_(store), kept_(store.kept_.get()), files_(files) {
    if (kept_ != nullptr) files_.record = kept_->Take(files_.set);
  }
  ~RecordHold() {
    store_.Settle(files_);
    if (kept_ != nullptr) kept_->Keep(files_.set, std::move(files_.record));
  }
  RecordHold(const RecordHold&) = delete;
  RecordHold& operator=(const RecordHold&) = delete;

 private:
  RecordStore& store_;
  KeptFiles* kept_;
  SetFiles& files_;
};

namespace {

// A failure that more free space would have avoided.
bool OutOfSpace(int error) { return error == ENOSPC || error == EDQUOT; }

constexpr std::string_view kOpenErrorText = "\nError opend file\n";

// A record file at `path` that could not be opened, for `error`: absent, or there but
// unusable. Without a descriptor to open it with, the path itself tells whether it is there.
StoreResult OpenFailure(const std::string& path, int error) {
  if (error == EMFILE || error == ENFILE) {
    struct stat st;
    if (CurrentFileSystem().Stat(path, &st) != 0) error = errno;
  }
  return error == ENOENT || error == ENOTDIR ? StoreResult::kNotFound : StoreResult::kIoError;
}

// Appends `bytes` to the record file, whose size is `size`, under an exclusive flock, so that a
// reader never sees them half-written. On failure the file is cut back to `size` (leaving no
// partial line behind) and errno tells why.
bool AppendWhole(int record_fd, std::string_view bytes, std::uint64_t size) {
  const FileLock lock(record_fd, FileLock::Mode::kExclusive);
  if (WriteAll(record_fd, bytes)) return true;
  const int error = errno;
  [[maybe_unused]] const int cut =
      CurrentFileSystem().Ftruncate(record_fd, static_cast<off_t>(size));
  errno = error;
  return false;
}

// The key token of a line read by ForEachLine. Of a line longer than its head, a token that
// runs to the end of the head may run on beyond it: no key the server takes is that long, and
// the line is kept without one.
std::optional<std::string_view> KeyTokenOf(const LineHead& line) {
  const std::optional<std::string_view> key = ParseRecordLine(line.head).key;
  if (line.whole() || !key) return key;
  const bool ends_in_head = key->data() + key->size() < line.head.data() + line.head.size();
  return ends_in_head ? key : std::nullopt;
}

}  // namespace

RecordStore::RecordStore(int sets, std::string data_dir, std::size_t open_files,
                         std::size_t kept_bytes)
    : sets_(sets),
      data_dir_(std::move(data_dir)),
      temp_prefix_(data_dir_ + "/" + std::string(kTempFilePrefix)),
      files_(sets),
      space_(std::make_unique<FreeSpace>(data_dir_)),
      kept_values_(kept_bytes) {
  for (int set = 0; set < sets_; ++set) {
    files_[set].set = set;
    files_[set].record_path = RecordFilePath(data_dir_, set);
    files_[set].temp_path = temp_prefix_ + std::to_string(set) + std::string(kRecordFileSuffix);
  }
  if (open_files < static_cast<std::size_t>(sets_)) {
    kept_ = std::make_unique<KeptFiles>(sets_, open_files);
  }
}

RecordStore::~RecordStore() = default;

std::string RecordStore::getFileName(std::string_view key, std::string_view prefix) const {
  std::string name(prefix);
  name += std::to_string(SetOf(key.size()));
  name += ".csv";
  return name;
}

RecordStore::SetFiles& RecordStore::FilesOf(std::string_view key) {
  return files_[SetOf(key.size())];
}

// Records bytes appended to the file, which end in a line feed. They are one line unless the
// key or the value holds a line feed, which the store does not forbid.
void RecordStore::IndexAppended(SetFiles& files, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t feed = bytes.find('\n');
    const std::string_view line = bytes.substr(0, feed == std::string_view::npos ? feed : feed + 1);
    const RecordTokens tokens = ParseRecordLine(line);
    files.index.Append(tokens.key, line.size(), KeepValue(files, tokens.key, tokens.value));
    bytes.remove_prefix(line.size());
  }
}

// `value` if the index of `files` is to keep it as the value of a new first line of `key`:
// it is short enough and the budget has room, which it then counts as taken.
std::optional<std::string_view> RecordStore::KeepValue(SetFiles& files,
                                                       std::optional<std::string_view> key,
                                                       std::optional<std::string_view> value) {
  if (!key || !value || value->size() > kMaxKeptValue) return std::nullopt;
  if (files.index.FirstLineOf(*key) || !kept_values_.Take(value->size())) return std::nullopt;
  files.kept_counted += value->size();
  return value;
}

// Gives back to the budget what the index of `files` no longer keeps.
void RecordStore::Settle(SetFiles& files) {
  const std::size_t kept = files.index.kept_bytes();
  if (files.kept_counted <= kept) return;
  kept_values_.GiveBack(files.kept_counted - kept);
  files.kept_counted = kept;
}

RecordCheck RecordStore::CheckAhead(std::string_view key) const {
  const SetFiles& files = files_[SetOf(key.size())];
  RecordCheck check;
  check.batch = batches_.load(std::memory_order_acquire);
  if (every_batch_.load(std::memory_order_relaxed) &&
      files.checked_batch.load(std::memory_order_acquire) >= check.batch) {
    return check;
  }
  check.seen = IdentityOfPath(files.record_path);
  return check;
}

// Whether the open record file of `files` may serve without a look at its path now: it was
// looked at in this batch already (kEveryBatch), or `ahead` found the path naming it.
// REQUIRES: the set's lock is held, the file is open and indexed.
bool RecordStore::StillFresh(SetFiles& files, const RecordCheck* ahead) {
  const std::uint64_t checked = files.checked_batch.load(std::memory_order_relaxed);
  auto checked_at = [&files, checked](std::uint64_t batch) {
    if (batch > checked) files.checked_batch.store(batch, std::memory_order_release);
  };
  // A batch count read once the operation had begun will do as well as the current one.
  if (every_batch_.load(std::memory_order_relaxed) &&
      checked >= (ahead != nullptr ? ahead->batch : batches_.load(std::memory_order_acquire))) {
    return true;
  }
  if (ahead != nullptr && ahead->seen && ahead->seen == files.identity) {
    checked_at(ahead->batch);
    return true;
  }
  const std::uint64_t batch = batches_.load(std::memory_order_acquire);
  if (IdentityOfPath(files.record_path) != files.identity) return false;
  checked_at(batch);
  return true;
}

// Makes `files.index` describe the open record file, reading it whole if the file is not the
// one the store last left, and cutting off an append that was cut short (see the header).
// False on a read error, or if such an append cannot be cut off; the index is then unbuilt.
bool RecordStore::SyncIndex(SetFiles& files, int record_fd) {
  std::optional<FileIdentity> now = IdentityOf(record_fd);
  if (now && files.identity == now) return true;

  files.identity.reset();
  files.index.Clear();
  Settle(files);
  if (!now) return false;
  LineIndex& index = files.index;
  std::optional<std::string> open_head;  // the last line's head, if it lacks its line feed
  std::uint64_t open_length = 0;
  bool open_whole = false;
  const bool read = ForEachLine(record_fd, kMaxRecordLine, [&](const LineHead& line) {
    if (line.terminated && line.whole()) {
      const RecordTokens tokens = ParseRecordLine(line.head);
      index.Append(tokens.key, line.length, KeepValue(files, tokens.key, tokens.value));
    } else if (line.terminated) {
      index.Append(KeyTokenOf(line), line.length);
    } else {
      open_head = line.head;
      open_length = line.length;
      open_whole = line.whole();
    }
  });
  if (!read) {
    index.Clear();
    return false;
  }
  if (open_head && now->size % kTornAppendAlignment == 0) {
    // An append cut short where the kernel stops a write: it never happened.
    const FileLock lock(record_fd, FileLock::Mode::kExclusive);
    if (CurrentFileSystem().Ftruncate(record_fd, static_cast<off_t>(index.size())) != 0 ||
        !(now = IdentityOf(record_fd))) {
      index.Clear();
      return false;
    }
  } else if (open_head && open_whole) {
    // A last line without line feed, as a file written by hand may end; once it gets one, its
    // key token may change ("k" becomes "k\n").
    const std::string terminated = *open_head + '\n';
    index.AppendOpenLine(ParseRecordLine(*open_head).key, ParseRecordLine(terminated).key,
                         open_length);
  } else if (open_head) {
    // Too long to have a key token that a line feed could change.
    const std::optional<std::string_view> key =
        KeyTokenOf({.length = open_length, .head = *open_head});
    index.AppendOpenLine(key, key, open_length);
  }
  files.identity = now;
  return true;
}

// Makes `files.record` an open descriptor of the set's record file, and `files.index` describe
// it. The descriptor kept from the last operation serves while the path names the same,
// unchanged file; otherwise the file is opened (created, with `create`) and, if it is not the
// file the store last left, read into the index. kNotFound when there is no file (or no data
// directory) and `create` is false; kIoError when it cannot be opened, created or read.
StoreResult RecordStore::OpenRecord(SetFiles& files, bool create, const RecordCheck* ahead) {
  if (files.record.valid() && files.identity && StillFresh(files, ahead)) return StoreResult::kOk;
  const std::uint64_t batch = batches_.load(std::memory_order_acquire);
  files.record = OpenFile(files.record_path, O_RDWR | O_APPEND | (create ? O_CREAT : 0));
  if (!files.record.valid()) {
    files.error = errno;
    return create ? StoreResult::kIoError : OpenFailure(files.record_path, files.error);
  }
  if (!SyncIndex(files, files.record.get())) {
    files.error = errno;
    files.record.reset();
    return StoreResult::kIoError;
  }
  if (batch > files.checked_batch.load(std::memory_order_relaxed)) {
    files.checked_batch.store(batch, std::memory_order_release);
  }
  return StoreResult::kOk;
}

// After a failed change the file may hold anything: read it afresh next time.
void RecordStore::Forget(SetFiles& files) {
  files.identity.reset();
  files.record.reset();
}

StoreResult RecordStore::writeRecordToFile(std::string_view key, std::string_view value) {
  SetFiles& files = FilesOf(key);
  const RecordHold hold(*this, files);
  StoreResult result = Write(files, key, value);
  if (result == StoreResult::kIoError && OutOfSpace(files.error)) {
    closer_.WaitUntilClosed();
    result = Write(files, key, value);
  }
  if (result == StoreResult::kIoError && files.open_failed) {
    std::fwrite(kOpenErrorText.data(), 1, kOpenErrorText.size(), stderr);
  }
  return result;
}

StoreResult RecordStore::Write(SetFiles& files, std::string_view key, std::string_view value) {
  files.error = 0;
  files.open_failed = false;
  if (OpenRecord(files, /*create=*/true) != StoreResult::kOk) {
    files.open_failed = true;
    return StoreResult::kIoError;
  }
  const int record = files.record.get();
  LineIndex& index = files.index;

  std::string line = FormatRecordLine(key, value);
  if (index.FirstLineOf(key)) {
    std::uint64_t cut = 0;
    for (const LineIndex::Line& old : index.LinesOf(key)) cut += old.length;
    const std::uint64_t size_after = index.size() - cut + line.size();
    if (!space_->Admit(index.size(), size_after, /*written=*/size_after)) {
      files.error = ENOSPC;
      return StoreResult::kIoError;
    }
    const StoreResult result = CutLines(files, record, key, line);
    if (result != StoreResult::kOk) files.error = errno;
    return result;
  }

  // A new key: one append, after the missing line feed of the last line, if any.
  const bool terminate = index.last_line_open();
  if (terminate) line.insert(line.begin(), '\n');
  if (!space_->Admit(index.size(), index.size() + line.size(), /*written=*/line.size())) {
    files.error = ENOSPC;
    return StoreResult::kIoError;
  }
  if (!AppendWhole(record, line, index.size())) {
    files.error = errno;
    Forget(files);
    return StoreResult::kIoError;
  }
  if (terminate) index.TerminateLastLine();
  IndexAppended(files, std::string_view(line).substr(terminate ? 1 : 0));
  files.identity = IdentityOf(record);
  return StoreResult::kOk;
}

StoreResult RecordStore::delRecord(std::string_view key) {
  SetFiles& files = FilesOf(key);
  const RecordHold hold(*this, files);
  StoreResult result = Delete(files, key);
  if (result == StoreResult::kIoError && OutOfSpace(files.error)) {
    closer_.WaitUntilClosed();
    result = Delete(files, key);
  }
  return result;
}

StoreResult RecordStore::Delete(SetFiles& files, std::string_view key) {
  files.error = 0;
  const StoreResult opened = OpenRecord(files, /*create=*/false);
  if (opened != StoreResult::kOk) return opened;
  const int record = files.record.get();
  LineIndex& index = files.index;

  if (index.FirstLineOf(key)) {
    std::uint64_t cut = 0;
    for (const LineIndex::Line& old : index.LinesOf(key)) cut += old.length;
    space_->Spend(index.size() - cut);
    const StoreResult result = CutLines(files, record, key, {});
    if (result != StoreResult::kOk) files.error = errno;
    return result;
  }

  // Nothing to cut; the file still ends in a line feed afterwards.
  if (index.last_line_open()) {
    if (!AppendWhole(record, "\n", index.size())) {
      files.error = errno;
      Forget(files);
      return StoreResult::kIoError;
    }
    index.TerminateLastLine();
    files.identity = IdentityOf(record);
  }
  return StoreResult::kNotFound;
}

// Rewrites the record file without the lines of `key`, with `appended_line` at its end.
StoreResult RecordStore::CutLines(SetFiles& files, int record_fd, std::string_view key,
                                  std::string_view appended_line) {
  const std::vector<LineIndex::Line> cut = files.index.LinesOf(key);
  return Rewrite(files, record_fd, cut, std::span(&key, 1), appended_line);
}

// Rewrites the record file without the lines `cut` (lines of the index, in file order), which
// are every line of `cut_keys`, and with `appended` (whole lines) at its end: the byte ranges
// around the cut lines are copied into the temporary file, which then replaces the record
// file in one rename. On failure the record file is untouched and the temporary file removed.
StoreResult RecordStore::Rewrite(SetFiles& files, int record_fd,
                                 std::span<const LineIndex::Line> cut,
                                 std::span<const std::string_view> cut_keys,
                                 std::string_view appended) {
  UniqueFd temp = MakeFreshFile(files.temp_path);
  if (!temp.valid()) return StoreResult::kIoError;

  LineIndex& index = files.index;
  bool ok = true;
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  auto copy_up_to = [&](std::uint64_t end) {
    ok = ok && CopyRange(record_fd, in, temp.get(), out, end - in);
    out += end - in;
  };
  for (const LineIndex::Line& line : cut) {
    copy_up_to(line.offset);
    in = line.offset + line.length;
  }
  copy_up_to(index.size());

  // From here on the index describes the new file; a failure makes it unbuilt again.
  for (const std::string_view key : cut_keys) index.Remove(key);
  const bool terminate = index.last_line_open();
  std::string tail = terminate ? "\n" : "";
  tail.append(appended);
  ok = ok && WriteAllAt(temp.get(), out, tail);
  // Appended to as the record file from now on (copies into it needed it without O_APPEND).
  ok = ok && SetAppend(temp.get());
  ok = ok && CurrentFileSystem().Rename(files.temp_path, files.record_path) == 0;
  if (!ok) {
    const int error = errno;
    CurrentFileSystem().Unlink(files.temp_path);
    Forget(files);
    errno = error;
    return StoreResult::kIoError;
  }
  if (terminate) index.TerminateLastLine();
  IndexAppended(files, appended);
  files.identity = IdentityOf(temp.get());
  // The new file stays open as the record file; the replaced one is freed elsewhere.
  closer_.Close(std::move(files.record));
  files.record = std::move(temp);
  return StoreResult::kOk;
}

StoredValue RecordStore::restoreFromFile(std::string_view key, const RecordCheck* ahead) {
  SetFiles& files = FilesOf(key);
  const RecordHold hold(*this, files);
  const StoreResult opened = OpenRecord(files, /*create=*/false, ahead);
  if (opened != StoreResult::kOk) return {.result = opened, .value = {}};

  const LineIndex& index = files.index;
  if (const std::optional<std::string_view> kept = index.KeptValueOf(key)) {
    return {.result = StoreResult::kOk, .value = std::string(*kept)};
  }
  const std::optional<LineIndex::Line> line = index.FirstLineOf(key);
  if (!line) return {.result = StoreResult::kNotFound, .value = {}};
  // The line whole, or of a longer one its head, which holds the key token and the comma after
  // it (else the line would not be indexed under the key).
  std::string bytes;
  const int record = files.record.get();
  if (!ReadExactlyAt(record, line->offset, std::min<std::uint64_t>(line->length, kMaxRecordLine),
                     bytes)) {
    Forget(files);
    return {.result = StoreResult::kIoError, .value = {}};
  }
  const std::optional<std::string_view> token = ParseRecordLine(bytes).key;
  const std::size_t value_begin = token ? token->data() + token->size() + 1 - bytes.data() : 0;
  if (!token || value_begin > bytes.size()) {  // no comma: no value token
    return {.result = StoreResult::kNotFound, .value = {}};
  }
  const bool terminated = !index.last_line_open() || line->offset + line->length < index.size();
  const std::uint64_t value_length = line->length - value_begin - (terminated ? 1 : 0);
  if (value_length == 0) return {.result = StoreResult::kNotFound, .value = {}};
  if (value_length > kMaxRecordValue) return {.result = StoreResult::kTooLong, .value = {}};

  if (value_begin + value_length <= bytes.size()) {
    // Keep only the value's bytes, in place.
    bytes.resize(value_begin + value_length);
    bytes.erase(0, value_begin);
  } else if (!ReadExactlyAt(record, line->offset + value_begin, value_length, bytes)) {
    Forget(files);
    return {.result = StoreResult::kIoError, .value = {}};
  }
  return {.result = StoreResult::kOk, .value = std::move(bytes)};
}

bool RecordStore::dumpToFile(const std::string& path) const {
  const UniqueFd output = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
  return output.valid() && WriteExport(output.get());
}

bool RecordStore::WriteExport(int fd) const {
  ExportWriter out(fd);
  bool read = true;
  for (const SetFiles& files : files_) {
    const std::optional<ExportFile> record = ExportFile::Open(files.record_path);
    if (!record) continue;
    if (!out.Add(*record)) {
      out.ClosePair();
      read = false;
    }
  }
  return out.Finish() && read;
}

}  // namespace kv

namespace kv {
namespace {

// Whether the write stands in the file as one line of its own key token, so that the batch can
// be worked out from the index alone.
bool FitsOneLine(const RecordWrite& write) {
  if (write.key.empty() || write.key.find_first_of(",\n") != std::string_view::npos) return false;
  return write.kind == RecordWrite::Kind::kDelete ||
         write.value.find('\n') == std::string_view::npos;
}

}  // namespace

StoreResult RecordStore::ApplyAlone(const RecordWrite& write) {
  return write.kind == RecordWrite::Kind::kPut ? writeRecordToFile(write.key, write.value)
                                               : delRecord(write.key);
}

void RecordStore::ApplyBatch(std::span<const RecordWrite> writes, std::span<StoreResult> results) {
  auto one_at_a_time = [&](std::size_t from) {
    for (std::size_t i = from; i < writes.size(); ++i) results[i] = ApplyAlone(writes[i]);
  };
  if (writes.size() < 2 || !std::all_of(writes.begin(), writes.end(), FitsOneLine)) {
    one_at_a_time(0);
    return;
  }
  SetFiles& files = FilesOf(writes.front().key);
  const RecordHold hold(*this, files);
  const bool puts = std::any_of(writes.begin(), writes.end(), [](const RecordWrite& write) {
    return write.kind == RecordWrite::Kind::kPut;
  });
  // Without a file (or with one that cannot be opened) each write meets that alone.
  if (OpenRecord(files, /*create=*/puts) != StoreResult::kOk) {
    one_at_a_time(0);
    return;
  }
  // The first write gives an open last line its line feed, which may change its key token.
  std::size_t first = 0;
  if (files.index.last_line_open()) {
    results[0] = ApplyAlone(writes[0]);
    first = 1;
    if (OpenRecord(files, /*create=*/true) != StoreResult::kOk) {
      one_at_a_time(1);
      return;
    }
  }
  if (!CommitTogether(files, writes.subspan(first), results.subspan(first))) one_at_a_time(first);
}

// The batch as one append or one rewrite. REQUIRES: every write fits one line, the record file
// is open and indexed, and its last line ends in a line feed. False, with the file as it was,
// if the change could not be made.
bool RecordStore::CommitTogether(SetFiles& files, std::span<const RecordWrite> writes,
                                 std::span<StoreResult> results) {
  LineIndex& index = files.index;
  struct KeyState {
    bool had_lines = false;  // before the batch
    bool present = false;    // after the writes taken so far
    std::size_t last_put = SIZE_MAX;
  };
  std::unordered_map<std::string_view, KeyState> keys;
  keys.reserve(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto [it, added] = keys.try_emplace(writes[i].key);
    KeyState& state = it->second;
    if (added) state.had_lines = state.present = index.FirstLineOf(writes[i].key).has_value();
    if (writes[i].kind == RecordWrite::Kind::kPut) {
      results[i] = StoreResult::kOk;
      state.present = true;
      state.last_put = i;
    } else {
      results[i] = state.present ? StoreResult::kOk : StoreResult::kNotFound;
      state.present = false;
      state.last_put = SIZE_MAX;
    }
  }

  // Every earlier line of a written key goes; each key whose last write is a put gets one line
  // at the end, in the order of those last puts.
  std::vector<LineIndex::Line> cut;
  std::vector<std::string_view> cut_keys;
  for (const auto& [key, state] : keys) {
    if (!state.had_lines) continue;
    const std::vector<LineIndex::Line> lines = index.LinesOf(key);
    cut.insert(cut.end(), lines.begin(), lines.end());
    cut_keys.push_back(key);
  }
  std::sort(cut.begin(), cut.end(),
            [](const LineIndex::Line& a, const LineIndex::Line& b) { return a.offset < b.offset; });
  std::string appended;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (keys.at(writes[i].key).last_put != i) continue;
    AppendRecordLine(appended, writes[i].key, writes[i].value);
  }

  // Room is kept as the writes one at a time would keep it: a batch that grows the file is
  // admitted only while a later delete still finds room for its copy. One that is not is made
  // one write at a time, so that each write is judged alone.
  std::uint64_t cut_bytes = 0;
  for (const LineIndex::Line& line : cut) cut_bytes += line.length;
  const std::uint64_t size_after = index.size() - cut_bytes + appended.size();
  if (!space_->Admit(index.size(), size_after,
                     /*written=*/cut.empty() ? appended.size() : size_after)) {
    return false;
  }
  if (!cut.empty()) {
    return Rewrite(files, files.record.get(), cut, cut_keys, appended) == StoreResult::kOk;
  }
  if (appended.empty()) return true;  // deletes of absent keys only
  if (!AppendWhole(files.record.get(), appended, index.size())) {
    Forget(files);
    return false;
  }
  IndexAppended(files, appended);
  files.identity = IdentityOf(files.record.get());
  return true;
}

}  // namespace kv

// ---------------------------------------------------------------------------------------
// Checkpoints: bringing a set's record file up to its pending writes in three steps.

namespace kv {

struct CheckpointPlan::State {
  enum class Kind { kFlush, kRewrite };
  Kind kind = Kind::kFlush;
  int set = 0;
  UniqueFd source;  // the record file (its own descriptor, for use without the set's lock)
  UniqueFd temp;    // the new file, once written
  FileIdentity identity;  // the record file as the plan found it
  std::vector<LineIndex::Line> cut;
  std::vector<std::string_view> cut_keys;
  std::string tail;  // the new lines, written after the copied bytes (or appended)
  std::span<const RecordWrite> writes;  // of a rewrite, whose tail the next step formats
  std::uint64_t size_after = 0;
  std::uint64_t written = 0;
};

CheckpointPlan::CheckpointPlan() = default;
CheckpointPlan::~CheckpointPlan() = default;
CheckpointPlan::CheckpointPlan(CheckpointPlan&&) noexcept = default;
CheckpointPlan& CheckpointPlan::operator=(CheckpointPlan&&) noexcept = default;

std::uint64_t CheckpointPlan::bytes_written() const {
  return state_ ? state_->written : 0;
}


Placement RecordStore::CheckPlacement(std::string_view key, bool create,
                                      const RecordCheck* ahead) {
  SetFiles& files = FilesOf(key);
  const RecordHold hold(*this, files);
  Placement placement;
  placement.result = OpenRecord(files, create, ahead);
  if (placement.result == StoreResult::kIoError && create) {
    std::fwrite(kOpenErrorText.data(), 1, kOpenErrorText.size(), stderr);
  }
  if (placement.result != StoreResult::kOk) return placement;
  placement.file_size = files.index.size();
  placement.key_bytes = files.index.BytesOf(key);
  placement.present = placement.key_bytes > 0;
  return placement;
}

bool RecordStore::DataDirWritable() const {
  return CurrentFileSystem().Faccessat(data_dir_, W_OK, AT_EACCESS) == 0;
}

bool RecordStore::TempCanBeMade(int set) const {
  return FreshFileCanBeMade(files_[set].temp_path);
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
  const RecordHold hold(*this, files);
  const bool puts = std::any_of(writes.begin(), writes.end(), [](const RecordWrite& write) {
    return write.kind == RecordWrite::Kind::kPut;
  });
  const StoreResult opened = OpenRecord(files, /*create=*/false);
  if (opened == StoreResult::kNotFound) return !puts;
  if (opened != StoreResult::kOk || files.index.last_line_open()) return false;
  const LineIndex& index = files.index;
  std::vector<std::string> expected;  // the put lines, from the last
  std::uint64_t end = index.size();   // where the next put's line must end, from the back
  for (auto write = writes.rbegin(); write != writes.rend(); ++write) {
    if (!FitsOneLine(*write)) return false;
    const std::vector<LineIndex::Line> lines = index.LinesOf(write->key);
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
  if (writes.empty()) return CheckpointStep::kDone;

  const bool puts = std::any_of(writes.begin(), writes.end(), [](const RecordWrite& write) {
    return write.kind == RecordWrite::Kind::kPut;
  });
  bool alone = !std::all_of(writes.begin(), writes.end(), FitsOneLine);
  {
    // Whatever another program made of the file since it was last looked at is what the
    // writes apply to: one look per checkpoint.
    const RecordHold hold(*this, files);
    if (files.identity && IdentityOfPath(files.record_path) != files.identity) Forget(files);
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
    if (write.kind == RecordWrite::Kind::kPut) tail_bytes += write.key.size() + write.value.size() + 2;
  }
  state.size_after = index.size() - cut_bytes + tail_bytes;

  if (state.cut.empty()) {
    for (const RecordWrite& write : writes) {
      if (write.kind == RecordWrite::Kind::kPut) AppendRecordLine(state.tail, write.key, write.value);
    }
    // An append in place, under the lock (one write); only its flush waits for the next step.
    if (state.tail.empty()) return CheckpointStep::kDone;
    space_->Spend(state.tail.size());
    if (!AppendWhole(files.record.get(), state.tail, index.size())) {
      Forget(files);
      return CheckpointStep::kFailed;
    }
    IndexAppended(files, state.tail);
    files.identity = IdentityOf(files.record.get());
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
    UniqueFd temp = MakeFreshFile(files.temp_path);
    bool ok = temp.valid();
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    auto copy_up_to = [&](std::uint64_t end) {
      ok = ok && CopyRange(state.source.get(), in, temp.get(), out, end - in);
      out += end - in;
    };
    for (const LineIndex::Line& line : state.cut) {
      copy_up_to(line.offset);
      in = line.offset + line.length;
    }
    copy_up_to(state.identity.size);
    ok = ok && WriteAllAt(temp.get(), out, state.tail);
    ok = ok && SetAppend(temp.get()) && SyncFile(temp.get());
    if (ok) {
      state.temp = std::move(temp);
      return CheckpointStep::kWrite;
    }
    const int error = errno;
    if (temp.valid()) CurrentFileSystem().Unlink(files.temp_path);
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
  const RecordHold hold(*this, files);
  // The plan holds only while the path names the file it was made from, unchanged.
  if (files.identity != state.identity || IdentityOfPath(files.record_path) != state.identity) {
    CurrentFileSystem().Unlink(files.temp_path);
    Forget(files);  // the next plan reads the file afresh
    return CheckpointStep::kRetry;
  }
  if (CurrentFileSystem().Rename(files.temp_path, files.record_path) != 0) {
    const int error = errno;
    CurrentFileSystem().Unlink(files.temp_path);
    errno = error;
    return CheckpointStep::kFailed;
  }
  LineIndex& index = files.index;
  for (const std::string_view key : state.cut_keys) index.Remove(key);
  IndexAppended(files, state.tail);
  files.identity = IdentityOf(state.temp.get());
  closer_.Close(std::move(files.record));
  files.record = std::move(state.temp);
  return CheckpointStep::kDone;
}

}  // namespace kv
