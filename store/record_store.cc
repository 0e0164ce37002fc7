// Record store: record files, their indexes, and the export document.
#include "store/record_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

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

// The key token of a line read by ForEachLine. Of a line longer than its head, a token that
// runs to the end of the head may run on beyond it: no key the server takes is that long, and
// the line is kept without one.
std::optional<std::string_view> KeyTokenOf(const LineHead& line) {
  const std::optional<std::string_view> key = ParseRecordLine(line.head).key;
  if (line.whole() || !key) return key;
  const bool ends_in_head = key->data() + key->size() < line.head.data() + line.head.size();
  return ends_in_head ? key : std::nullopt;
}

// Writes the KVPair of every line of the record file to `out`. The tokens are found as the
// bytes pass, by the rules of ParseRecordLine, so a line of any length costs one block of
// memory. False, with the pair in progress closed, if the file cannot be read to its end.
bool ExportRecords(int record_fd, BlockWriter& out) {
  constexpr std::string_view kPairOpen = "\t\t<KVPair>\n\t\t\t<Key>\u200B";
  constexpr std::string_view kKeyToValue = "</Key>\n\t\t\t<Value>\u200B";
  constexpr std::string_view kPairClose = "</Value>\n\t\t</KVPair>\n";
  enum class Part { kBetweenLines, kLeadingCommas, kKey, kValue };
  Part part = Part::kBetweenLines;
  std::string block(kLineReadBlock, '\0');
  std::uint64_t offset = 0;
  bool read = true;
  for (;;) {
    const ssize_t n = ::pread(record_fd, block.data(), block.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    read = n >= 0;
    if (n <= 0) break;
    offset += n;
    std::string_view rest(block.data(), n);
    while (!rest.empty()) {
      switch (part) {
        case Part::kBetweenLines:
          out << kPairOpen;
          part = Part::kLeadingCommas;
          break;
        case Part::kLeadingCommas: {
          const std::size_t token = rest.find_first_not_of(',');
          rest.remove_prefix(token == std::string_view::npos ? rest.size() : token);
          if (token != std::string_view::npos) part = Part::kKey;
          break;
        }
        case Part::kKey: {
          const std::size_t end = rest.find_first_of(",\n");
          if (end == std::string_view::npos) {
            out << rest;
            rest = {};
          } else if (rest[end] == ',') {
            out << rest.substr(0, end) << kKeyToValue;
            rest.remove_prefix(end + 1);
            part = Part::kValue;
          } else {  // no comma: the key token runs to the end of the line, line feed included
            out << rest.substr(0, end + 1) << kKeyToValue << kPairClose;
            rest.remove_prefix(end + 1);
            part = Part::kBetweenLines;
          }
          break;
        }
        case Part::kValue: {
          const std::size_t end = rest.find('\n');
          out << rest.substr(0, end);
          if (end == std::string_view::npos) {
            rest = {};
          } else {
            out << kPairClose;
            rest.remove_prefix(end + 1);
            part = Part::kBetweenLines;
          }
          break;
        }
      }
    }
  }
  // A last line without line feed.
  if (part == Part::kLeadingCommas || part == Part::kKey) out << kKeyToValue;
  if (part != Part::kBetweenLines) out << kPairClose;
  return read;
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
  std::optional<std::string> open_head;  // the last line's head, if it lacks its line feed
  std::uint64_t open_length = 0;
  bool open_whole = false;
  const bool read = ForEachLine(record_fd, kMaxRecordLine, [&](const LineHead& line) {
    if (line.terminated) {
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
    if (::ftruncate(record_fd, static_cast<off_t>(index.size())) != 0 ||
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

// Rewrites the record file without the lines of `key`, with `appended_line` at its end:
// the byte ranges around those lines are copied into the temporary file, which then replaces
// the record file in one rename. On failure the record file is untouched and the temporary
// file removed.
StoreResult RecordStore::CutLines(SetFiles& files, int record_fd, std::string_view key,
                                  std::string_view appended_line) {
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
  for (const LineIndex::Line& line : index.LinesOf(key)) {
    copy_up_to(line.offset);
    in = line.offset + line.length;
  }
  copy_up_to(index.size());

  // From here on the index describes the new file; a failure makes it unbuilt again.
  index.Remove(key);
  const bool terminate = index.last_line_open();
  std::string tail = terminate ? "\n" : "";
  tail.append(appended_line);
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
  IndexAppendedLines(index, appended_line);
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

  const LineIndex& index = files.index;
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
  BlockWriter out(fd);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\t<KVStore>\n";
  bool read = true;
  for (const SetFiles& files : files_) {
    const UniqueFd record = OpenFile(files.record_path, O_RDWR);
    if (record.valid()) read = ExportRecords(record.get(), out) && read;
  }
  out << "\t</KVStore>";
  return out.Flush() && read;
}

}  // namespace kv
