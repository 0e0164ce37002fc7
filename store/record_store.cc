// Record store: record files, their indexes, and the export document.
#include "store/record_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "store/file.h"
#include "store/line_index.h"
#include "store/record_line.h"

namespace kv {

struct RecordStore::SetFiles {
  std::string record_path;
  std::string temp_path;
  LineIndex index;
  // The record file as `index` describes it; none until the index is built.
  std::optional<FileIdentity> identity;
  // The record file, open for reading and appending, while the path still names the file of
  // `identity`; kept between operations only when `keep_open`.
  UniqueFd record;
  bool keep_open = false;
};

// Lets go of a set's record file at the end of an operation unless the set keeps it open.
class RecordStore::RecordHold {
 public:
  explicit RecordHold(SetFiles& files) : files_(files) {}
  ~RecordHold() {
    if (!files_.keep_open) files_.record.reset();
  }
  RecordHold(const RecordHold&) = delete;
  RecordHold& operator=(const RecordHold&) = delete;

 private:
  SetFiles& files_;
};

namespace {

constexpr std::string_view kOpenErrorText = "\nError opend file\n";

// The kernel cuts a write short (when the process is killed) only between the pages it copies,
// so an append cut short ends at a multiple of the page size, and so of 4096 bytes.
constexpr std::uint64_t kTornAppendAlignment = 4096;

// A record file that could not be opened: absent, or there but unusable.
StoreResult OpenFailure(int error) {
  return error == ENOENT || error == ENOTDIR ? StoreResult::kNotFound : StoreResult::kIoError;
}

// Output of the export, written in large blocks.
class BlockWriter {
 public:
  explicit BlockWriter(int fd) : fd_(fd) {}
  ~BlockWriter() { Flush(); }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  BlockWriter& operator<<(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kBlock) Flush();
    return *this;
  }

  // Writes what is buffered; false if this or any earlier write failed.
  bool Flush() {
    ok_ = ok_ && WriteAll(fd_, buffer_);
    buffer_.clear();
    return ok_;
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  int fd_;
  std::string buffer_;
  bool ok_ = true;
};

// Records bytes appended to the file, which end in a line feed. They are one line unless the
// key or the value holds a line feed, which the store does not forbid.
void IndexAppendedLines(LineIndex& index, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t feed = bytes.find('\n');
    const std::string_view line = bytes.substr(0, feed == std::string_view::npos ? feed : feed + 1);
    index.Append(ParseRecordLine(line).key, line.size());
    bytes.remove_prefix(line.size());
  }
}

}  // namespace

RecordStore::RecordStore(int sets, std::string data_dir)
    : sets_(sets),
      data_dir_(std::move(data_dir)),
      record_prefix_(data_dir_ + "/kvstore_setid_"),
      temp_prefix_(data_dir_ + "/temp_"),
      files_(sets) {
  for (int set = 0; set < sets_; ++set) {
    files_[set].record_path = record_prefix_ + std::to_string(set) + ".csv";
    files_[set].temp_path = temp_prefix_ + std::to_string(set) + ".csv";
    files_[set].keep_open = set < kSetsKeptOpen;
  }
}

RecordStore::~RecordStore() = default;

std::string RecordStore::getFileName(std::string_view key, std::string_view prefix) const {
  std::string name(prefix);
  name += std::to_string(key.size() % sets_);
  name += ".csv";
  return name;
}

RecordStore::SetFiles& RecordStore::FilesOf(std::string_view key) {
  return files_[key.size() % sets_];
}

// Makes `files.index` describe the open record file, reading it whole if the file is not the
// one the store last left, and cutting off an append that was cut short (see the header).
// False on a read error, or if such an append cannot be cut off; the index is then unbuilt.
bool RecordStore::SyncIndex(SetFiles& files, int record_fd) {
  std::optional<FileIdentity> now = IdentityOf(record_fd);
  if (now && files.identity == now) return true;

  files.identity.reset();
  files.index.Clear();
  if (!now) return false;
  LineIndex& index = files.index;
  std::string open_line;  // the last line, if it lacks its line feed
  const bool read = ForEachLine(record_fd, [&index, &open_line](std::string_view line) {
    if (line.ends_with('\n')) {
      index.Append(ParseRecordLine(line).key, line.size());
    } else {
      open_line = line;
    }
  });
  if (!read) {
    index.Clear();
    return false;
  }
  if (!open_line.empty() && now->size % kTornAppendAlignment == 0) {
    // An append cut short where the kernel stops a write: it never happened.
    if (::ftruncate(record_fd, static_cast<off_t>(index.size())) != 0 ||
        !(now = IdentityOf(record_fd))) {
      index.Clear();
      return false;
    }
  } else if (!open_line.empty()) {
    // A last line without line feed, as a file written by hand may end; once it gets one, its
    // key token may change ("k" becomes "k\n").
    const std::string terminated = open_line + '\n';
    index.AppendOpenLine(ParseRecordLine(open_line).key, ParseRecordLine(terminated).key,
                         open_line.size());
  }
  files.identity = now;
  return true;
}

// Makes `files.record` an open descriptor of the set's record file, and `files.index` describe
// it. The descriptor kept from the last operation serves while the path names the same,
// unchanged file; otherwise the file is opened (created, with `create`) and, if it is not the
// file the store last left, read into the index. kNotFound when there is no file (or no data
// directory) and `create` is false; kIoError when it cannot be opened, created or read.
StoreResult RecordStore::OpenRecord(SetFiles& files, bool create) {
  if (files.record.valid() && files.identity &&
      IdentityOfPath(files.record_path) == files.identity) {
    return StoreResult::kOk;
  }
  files.record = OpenFile(files.record_path, O_RDWR | O_APPEND | (create ? O_CREAT : 0));
  if (!files.record.valid()) {
    return create ? StoreResult::kIoError : OpenFailure(errno);
  }
  if (!SyncIndex(files, files.record.get())) {
    files.record.reset();
    return StoreResult::kIoError;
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
  const RecordHold hold(files);
  const StoreResult opened = OpenRecord(files, /*create=*/true);
  if (opened != StoreResult::kOk) {
    if (!files.record.valid()) {
      std::fwrite(kOpenErrorText.data(), 1, kOpenErrorText.size(), stderr);
    }
    return opened;
  }
  const int record = files.record.get();

  std::string line = FormatRecordLine(key, value);
  if (files.index.FirstLineOf(key)) return CutLines(files, record, key, line);

  // A new key: one append, after the missing line feed of the last line, if any.
  LineIndex& index = files.index;
  const bool terminate = index.last_line_open();
  if (terminate) line.insert(line.begin(), '\n');
  if (!WriteAll(record, line)) {
    // Leave no partial line behind.
    [[maybe_unused]] const int cut = ::ftruncate(record, static_cast<off_t>(index.size()));
    Forget(files);
    return StoreResult::kIoError;
  }
  if (terminate) index.TerminateLastLine();
  IndexAppendedLines(index, std::string_view(line).substr(terminate ? 1 : 0));
  files.identity = IdentityOf(record);
  return StoreResult::kOk;
}

StoreResult RecordStore::delRecord(std::string_view key) {
  SetFiles& files = FilesOf(key);
  const RecordHold hold(files);
  const StoreResult opened = OpenRecord(files, /*create=*/false);
  if (opened != StoreResult::kOk) return opened;
  const int record = files.record.get();

  if (files.index.FirstLineOf(key)) return CutLines(files, record, key, {});

  // Nothing to cut; the file still ends in a line feed afterwards.
  LineIndex& index = files.index;
  if (index.last_line_open()) {
    if (!WriteAll(record, "\n")) {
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
  UniqueFd temp = OpenFile(files.temp_path, O_RDWR | O_CREAT | O_TRUNC);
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
  ok = ok && std::rename(files.temp_path.c_str(), files.record_path.c_str()) == 0;
  if (!ok) {
    ::unlink(files.temp_path.c_str());
    Forget(files);
    return StoreResult::kIoError;
  }
  if (terminate) index.TerminateLastLine();
  IndexAppendedLines(index, appended);
  files.identity = IdentityOf(temp.get());
  // The new file stays open as the record file; the replaced one is freed elsewhere.
  closer_.Close(std::move(files.record));
  files.record = std::move(temp);
  return StoreResult::kOk;
}

StoredValue RecordStore::restoreFromFile(std::string_view key) {
  SetFiles& files = FilesOf(key);
  const RecordHold hold(files);
  const StoreResult opened = OpenRecord(files, /*create=*/false);
  if (opened != StoreResult::kOk) return {.result = opened, .value = {}};

  const std::optional<LineIndex::Line> line = files.index.FirstLineOf(key);
  if (!line) return {.result = StoreResult::kNotFound, .value = {}};
  std::string bytes;
  if (!ReadExactlyAt(files.record.get(), line->offset, line->length, bytes)) {
    Forget(files);
    return {.result = StoreResult::kIoError, .value = {}};
  }
  const std::optional<std::string_view> value = ParseRecordLine(bytes).value;
  if (!value) return {.result = StoreResult::kNotFound, .value = {}};

  // Keep only the value's bytes, in place.
  const std::size_t begin = value->data() - bytes.data();
  bytes.resize(begin + value->size());
  bytes.erase(0, begin);
  return {.result = StoreResult::kOk, .value = std::move(bytes)};
}

bool RecordStore::dumpToFile(const std::string& path) const {
  const UniqueFd output = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
  return output.valid() && WriteExport(output.get());
}

bool RecordStore::WriteExport(int fd) const {
  BlockWriter out(fd);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\t<KVStore>\n";
  for (const SetFiles& files : files_) {
    const UniqueFd record = OpenFile(files.record_path, O_RDWR);
    if (!record.valid()) continue;
    ForEachLine(record.get(), [&out](std::string_view line) {
      const RecordTokens tokens = ParseRecordLine(line);
      out << "\t\t<KVPair>\n\t\t\t<Key>\u200B" << tokens.key.value_or("")
          << "</Key>\n\t\t\t<Value>\u200B" << tokens.value.value_or("")
          << "</Value>\n\t\t</KVPair>\n";
    });
  }
  out << "\t</KVStore>";
  return out.Flush();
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
  const RecordHold hold(files);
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
    appended += FormatRecordLine(writes[i].key, writes[i].value);
  }

  if (!cut.empty()) {
    return Rewrite(files, files.record.get(), cut, cut_keys, appended) == StoreResult::kOk;
  }
  if (appended.empty()) return true;  // deletes of absent keys only
  if (!WriteAll(files.record.get(), appended)) {
    // Leave no partial line behind.
    [[maybe_unused]] const int cut_back =
        ::ftruncate(files.record.get(), static_cast<off_t>(index.size()));
    Forget(files);
    return false;
  }
  IndexAppendedLines(index, appended);
  files.identity = IdentityOf(files.record.get());
  return true;
}

}  // namespace kv
