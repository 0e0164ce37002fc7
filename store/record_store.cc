// Record store: record files, their indexes, and the writes, deletes and lookups one at a time.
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

#include "base/directory.h"
#include "base/failure.h"
#include "base/file.h"
#include "base/file_system.h"
#include "store/line_index.h"
#include "store/record_line.h"

namespace kv {
namespace {

// A record file `name` in `dir` that could not be opened, for `error`: absent, or there but
// unusable. Without a descriptor to open it with, its name tells whether it is there (its path,
// when not even the directory could be opened).
StoreResult OpenFailure(const Directory& dir, const std::string& name, int error) {
  if (error == EMFILE || error == ENFILE) {
    struct stat st;
    const int at = dir.fd();
    const int looked = at >= 0 ? CurrentFileSystem().StatAt(at, name, &st, 0)
                               : CurrentFileSystem().Stat(dir.PathOf(name), &st);
    if (looked != 0) error = errno;
  }
  return error == ENOENT || error == ENOTDIR ? StoreResult::kNotFound : StoreResult::kIoError;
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

bool RecordStore::OutOfSpace(int error) { return error == ENOSPC || error == EDQUOT; }

void RecordStore::ReportOpenError(const SetFiles& files) const {
  Report({.kind = Failure::Kind::kRecordFileOpen,
          .path = data_dir_.PathOf(files.record_name),
          .error = errno});
}

bool RecordStore::AppendWhole(int record_fd, std::string_view bytes, std::uint64_t size) {
  const FileLock lock(record_fd, FileLock::Mode::kExclusive);
  if (WriteAll(record_fd, bytes)) return true;
  const int error = errno;
  [[maybe_unused]] const int cut =
      CurrentFileSystem().Ftruncate(record_fd, static_cast<off_t>(size));
  errno = error;
  return false;
}

RecordStore::RecordStore(int sets, Directory data_dir, std::size_t open_files,
                         std::size_t kept_bytes)
    : sets_(sets),
      data_dir_(std::move(data_dir)),
      files_(sets),
      space_(std::make_unique<FreeSpace>(data_dir_)),
      kept_values_(kept_bytes) {
  for (int set = 0; set < sets_; ++set) {
    files_[set].set = set;
    files_[set].record_name = RecordFileName(set);
    files_[set].temp_name = TempFileName(set);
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

RecordStore::FileShown RecordStore::ShownOf(const SetFiles& files) {
  if (!files.identity) return {};
  return {.keys = files.index.key_count(), .bytes = files.index.size(), .known = true};
}

void RecordStore::Show(const SetFiles& files, const FileShown& before) {
  const FileShown after = ShownOf(files);
  if (after.keys == before.keys && after.bytes == before.bytes && after.known == before.known) {
    return;
  }
  shown_keys_.fetch_add(after.keys - before.keys, std::memory_order_relaxed);
  shown_bytes_.fetch_add(after.bytes - before.bytes, std::memory_order_relaxed);
  shown_sets_.fetch_add(std::uint64_t{after.known} - std::uint64_t{before.known},
                        std::memory_order_relaxed);
  if (files.set < kSetsShown) {
    ShownSet& shown = shown_[static_cast<std::size_t>(files.set)];
    shown.keys.store(after.keys, std::memory_order_relaxed);
    shown.bytes.store(after.bytes, std::memory_order_relaxed);
    shown.known.store(after.known, std::memory_order_relaxed);
  }
}

RecordStore::FileShown RecordStore::Shown(int set) const {
  if (set < 0 || set >= kSetsShown) return {};
  const ShownSet& shown = shown_[static_cast<std::size_t>(set)];
  return {.keys = shown.keys.load(std::memory_order_relaxed),
          .bytes = shown.bytes.load(std::memory_order_relaxed),
          .known = shown.known.load(std::memory_order_relaxed)};
}

RecordStore::FilesShown RecordStore::ShownTotal() const {
  return {.keys = shown_keys_.load(std::memory_order_relaxed),
          .bytes = shown_bytes_.load(std::memory_order_relaxed),
          .sets_known = shown_sets_.load(std::memory_order_relaxed)};
}

RecordCheck RecordStore::CheckAhead(std::string_view key, std::uint64_t epoch) const {
  const SetFiles& files = files_[SetOf(key.size())];
  RecordCheck check;
  check.batch = batches_.load(std::memory_order_acquire);
  if (every_batch_.load(std::memory_order_relaxed) &&
      files.checked_batch.load(std::memory_order_acquire) >= check.batch) {
    return check;
  }
  if (watch_) {
    check.epoch = epoch != 0 ? epoch : watch_->Poll();
    // Nothing touched the set's names since the last look: the lookup needs none either.
    if (watch_->Unchanged(files.set, files.looked_epoch.load(std::memory_order_acquire))) {
      return check;
    }
  }
  check.seen = IdentityOf(data_dir_, files.record_name);
  return check;
}

bool RecordStore::WatchDataDir() {
  watch_ = ChangeWatch::Open(data_dir_, static_cast<std::size_t>(sets_) + 1,
                             [sets = sets_](std::string_view name) -> std::optional<std::size_t> {
                               std::optional<int> set = RecordFileSet(name);
                               if (!set) set = TempFileSet(name);
                               if (!set || *set >= sets) return std::nullopt;
                               return static_cast<std::size_t>(*set);
                             });
  return watch_ != nullptr;
}

// Whether the open record file of `files` may serve without a look at its path now: it was
// looked at in this batch already (kEveryBatch), the watch has read no change of its names
// since it was last looked at, or `ahead` found the path naming it.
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
  // The store's own changes of the file keep `identity` what the path names, so while the
  // watch has read no change of the set's names since the last look (the events read once
  // the operation had begun), the path still names that file.
  if (watch_) {
    const std::uint64_t batch =
        ahead != nullptr ? ahead->batch : batches_.load(std::memory_order_acquire);
    if (ahead == nullptr || ahead->epoch == 0) watch_->Poll();
    if (watch_->Unchanged(files.set, files.looked_epoch.load(std::memory_order_relaxed))) {
      checked_at(batch);
      return true;
    }
  }
  if (ahead != nullptr && ahead->seen && ahead->seen == files.identity) {
    checked_at(ahead->batch);
    StoreLater(files.looked_epoch, ahead->epoch);
    return true;
  }
  const std::uint64_t batch = batches_.load(std::memory_order_acquire);
  const std::uint64_t fresh_epoch = WatchEpoch();
  if (IdentityOf(data_dir_, files.record_name) != files.identity) return false;
  checked_at(batch);
  StoreLater(files.looked_epoch, fresh_epoch);
  return true;
}

// Makes `files.index` describe the open record file, reading it whole if the file is not the
// one the store last left, and cutting off an append that was cut short (see the header).
// False on a read error, or if such an append cannot be cut off; the index is then unbuilt.
bool RecordStore::SyncIndex(SetFiles& files, int record_fd) {
  std::optional<FileIdentity> now = IdentityOf(record_fd);
  if (now && WatchNewFile(files, record_fd, *now)) now = IdentityOf(record_fd);
  if (now && files.identity == now) return true;

  files.identity.reset();
  files.index.Clear();
  Settle(files);
  if (!now) return false;
  LineIndex& index = files.index;
  std::optional<std::string> open_head;  // the last line's head, if it lacks its line feed
  std::uint64_t open_length = 0;
  bool open_whole = false;
  const bool read =
      ForEachLine(record_fd, kMaxRecordLine, [&](const LineHead& line) REQUIRES(files.lock) {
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
  if (open_head && now->size % kTornAppendAlignment == 0 && !files.writable) {
    // An append cut short where the kernel stops a write never happened; in a file that may
    // not be written it stays, unread.
  } else if (open_head && now->size % kTornAppendAlignment == 0) {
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

bool RecordStore::WatchNewFile(SetFiles& files, int fd, const FileIdentity& identity) {
  if (!watch_) return false;
  if (files.watched_file && files.watched_file->device == identity.device &&
      files.watched_file->inode == identity.inode && watch_->Watches(files.watched_file->watch)) {
    return false;
  }
  files.watched_file.reset();
  if (const std::optional<int> watch = watch_->WatchFile(static_cast<std::size_t>(files.set), fd)) {
    files.watched_file = SetFiles::WatchedFile{identity.device, identity.inode, *watch};
  }
  return true;
}

void RecordStore::Identify(SetFiles& files, int fd) {
  files.identity = IdentityOf(fd);
  if (files.identity && WatchNewFile(files, fd, *files.identity)) files.identity = IdentityOf(fd);
}

// Makes `files.record` an open descriptor of the set's record file, and `files.index` describe
// it. The descriptor kept from the last operation serves while the path names the same,
// unchanged file; otherwise the file is opened (created, with `create`) and, if it is not the
// file the store last left, read into the index. kNotFound when there is no file (or no data
// directory) and `create` is false; kIoError when it cannot be opened, created or read.
StoreResult RecordStore::OpenRecord(SetFiles& files, bool create, const RecordCheck* ahead) {
  if (files.record.valid() && files.writable && files.identity && StillFresh(files, ahead)) {
    return StoreResult::kOk;
  }
  const std::uint64_t batch = batches_.load(std::memory_order_acquire);
  files.record = OpenFile(data_dir_, files.record_name, O_RDWR | O_APPEND | (create ? O_CREAT : 0));
  files.writable = files.record.valid();
  if (!files.record.valid()) {
    files.error = errno;
    return create ? StoreResult::kIoError : OpenFailure(data_dir_, files.record_name, files.error);
  }
  return IndexOpened(files, batch);
}

StoreResult RecordStore::OpenRecordToRead(SetFiles& files, const RecordCheck* ahead) {
  if (files.record.valid() && files.identity && StillFresh(files, ahead)) return StoreResult::kOk;
  const StoreResult opened = OpenRecord(files, /*create=*/false, ahead);
  if (opened != StoreResult::kIoError || (files.error != EACCES && files.error != EROFS)) {
    return opened;
  }
  const std::uint64_t batch = batches_.load(std::memory_order_acquire);
  files.record = OpenFile(data_dir_, files.record_name, O_RDONLY);
  if (!files.record.valid()) {
    files.error = errno;
    return OpenFailure(data_dir_, files.record_name, files.error);
  }
  return IndexOpened(files, batch);
}

StoreResult RecordStore::IndexOpened(SetFiles& files, std::uint64_t batch) {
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
  CallerHolds(files);
  const RecordHold hold(*this, files);
  StoreResult result = Write(files, key, value);
  if (result == StoreResult::kIoError && OutOfSpace(files.error)) {
    closer_.WaitUntilClosed();
    result = Write(files, key, value);
  }
  if (result == StoreResult::kIoError && files.open_failed) {
    errno = files.error;
    ReportOpenError(files);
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
  Identify(files, record);
  return StoreResult::kOk;
}

StoreResult RecordStore::delRecord(std::string_view key) {
  SetFiles& files = FilesOf(key);
  CallerHolds(files);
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
    Identify(files, record);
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
  UniqueFd temp = MakeFreshFile(data_dir_, files.temp_name);
  if (!temp.valid()) return StoreResult::kIoError;

  LineIndex& index = files.index;
  const std::optional<std::uint64_t> copied =
      CopySpans(record_fd, SpansAround(cut, index.size()), temp.get());
  bool ok = copied.has_value();
  const std::uint64_t out = copied.value_or(0);

  // From here on the index describes the new file; a failure makes it unbuilt again.
  for (const std::string_view key : cut_keys) index.Remove(key);
  const bool terminate = index.last_line_open();
  std::string tail = terminate ? "\n" : "";
  tail.append(appended);
  ok = ok && WriteAllAt(temp.get(), out, tail);
  // Appended to as the record file from now on (copies into it needed it without O_APPEND).
  ok = ok && SetAppend(temp.get());
  ok = ok && RenameIn(data_dir_, files.temp_name, files.record_name);
  if (!ok) {
    const int error = errno;
    UnlinkIn(data_dir_, files.temp_name);
    Forget(files);
    errno = error;
    return StoreResult::kIoError;
  }
  if (terminate) index.TerminateLastLine();
  IndexAppended(files, appended);
  Identify(files, temp.get());
  // The new file stays open as the record file; the replaced one is freed elsewhere.
  closer_.Close(std::move(files.record));
  files.record = std::move(temp);
  return StoreResult::kOk;
}

StoredValue RecordStore::restoreFromFile(std::string_view key, const RecordCheck* ahead) {
  SetFiles& files = FilesOf(key);
  CallerHolds(files);
  const RecordHold hold(*this, files);
  const StoreResult opened = OpenRecordToRead(files, ahead);
  if (opened != StoreResult::kOk) return {.result = opened, .value = {}};

  if (const std::optional<std::string_view> kept = files.index.KeptValueOf(key)) {
    return {.result = StoreResult::kOk, .value = std::string(*kept)};
  }
  const std::optional<LineIndex::Line> line = files.index.FirstLineOf(key);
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
  const bool terminated =
      !files.index.last_line_open() || line->offset + line->length < files.index.size();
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

}  // namespace kv
