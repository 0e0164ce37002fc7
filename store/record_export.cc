// Reading record files beside the store (ExportFile), writing the export document
// (ExportWriter), and the store's own export of every set (RecordStore::dumpToFile).
#include "store/record_export.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/file_system.h"
#include "store/line_index.h"
#include "store/record_line.h"
#include "store/record_store.h"

namespace kv {
namespace {

// The length of the first `size` bytes of `fd` that hold no append cut short: `size`, unless
// it is a multiple of kTornAppendAlignment and the last line lacks its line feed; then the
// length up to the line feed before that line. nullopt, with errno set, on a read error.
std::optional<std::uint64_t> WholeAppendsLength(int fd, std::uint64_t size) {
  if (size == 0 || size % kTornAppendAlignment != 0) return size;
  constexpr std::size_t kStep = 64 << 10;
  std::string bytes;
  for (std::uint64_t end = size; end > 0;) {
    const std::uint64_t begin = end > kStep ? end - kStep : 0;
    if (!ReadExactlyAt(fd, begin, end - begin, bytes)) return std::nullopt;
    const std::size_t feed = bytes.rfind('\n');
    if (feed != std::string::npos) return begin + feed + 1;
    end = begin;
  }
  return 0;
}

}  // namespace

std::optional<ExportFile> ExportFile::Open(std::string path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; regular files ignore it.
  UniqueFd fd = OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) return std::nullopt;
  std::optional<std::uint64_t> length;
  {
    // No append runs while the lock is held, so the size is that of whole appends.
    const FileLock lock(fd.get(), FileLock::Mode::kShared);
    struct stat st;
    if (!lock.held() || CurrentFileSystem().Fstat(fd.get(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return std::nullopt;
    }
    length = WholeAppendsLength(fd.get(), static_cast<std::uint64_t>(st.st_size));
  }
  if (!length) return std::nullopt;
  return ExportFile(std::move(path), std::move(fd), *length);
}

namespace {
constexpr std::string_view kExportHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\t<KVStore>\n";
constexpr std::string_view kExportFooter = "\t</KVStore>";
constexpr std::string_view kPairOpen = "\t\t<KVPair>\n\t\t\t<Key>\u200B";
constexpr std::string_view kKeyToValue = "</Key>\n\t\t\t<Value>\u200B";
constexpr std::string_view kPairClose = "</Value>\n\t\t</KVPair>\n";
}  // namespace

ExportWriter::ExportWriter(int fd)
    : out_(std::make_unique<BlockWriter>(fd)), block_(kLineReadBlock, '\0') {
  *out_ << kExportHeader;
}

ExportWriter::~ExportWriter() = default;

bool ExportWriter::write_failed() const { return !out_->ok(); }

bool ExportWriter::Add(const ExportFile& file, const SkipKey& skip) {
  skip_ = skip ? &skip : nullptr;
  std::uint64_t offset = 0;
  while (offset < file.length()) {
    const std::size_t want = std::min<std::uint64_t>(block_.size(), file.length() - offset);
    const ssize_t n =
        CurrentFileSystem().Pread(file.fd(), block_.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file ends before its length
      const int error = errno;
      Release();
      skip_ = nullptr;
      errno = error;
      return false;
    }
    offset += n;
    Feed(std::string_view(block_.data(), n));
  }
  // A last line without line feed.
  if (holding_ && !key_.empty()) EndKey();
  if (part_ != Part::kSkippedLine) ClosePair();
  part_ = Part::kBetweenLines;
  skip_ = nullptr;
  return true;
}

void ExportWriter::AddRecord(std::string_view key, std::string_view value) {
  Feed(FormatRecordLine(key, value));
  ClosePair();
}

// The tokens are found as the bytes pass, by the rules of ParseRecordLine.
void ExportWriter::Feed(std::string_view rest) {
  BlockWriter& out = *out_;
  while (!rest.empty()) {
    switch (part_) {
      case Part::kBetweenLines:
        if (skip_ != nullptr) {
          holding_ = true;
          key_.clear();
        } else {
          out << kPairOpen;
        }
        part_ = Part::kLeadingCommas;
        break;
      case Part::kLeadingCommas: {
        const std::size_t token = rest.find_first_not_of(',');
        rest.remove_prefix(token == std::string_view::npos ? rest.size() : token);
        if (token != std::string_view::npos) part_ = Part::kKey;
        break;
      }
      case Part::kKey: {
        const std::size_t end = rest.find_first_of(",\n");
        // No comma: the key token runs to the end of the line, line feed included.
        const std::size_t length =
            end == std::string_view::npos ? rest.size() : end + (rest[end] == '\n' ? 1 : 0);
        if (holding_ && key_.size() + length > kMaxRecordLine - 1) Release();
        if (holding_) {
          key_.append(rest.substr(0, length));
        } else {
          out << rest.substr(0, length);
        }
        if (end == std::string_view::npos) {
          rest = {};
          break;
        }
        const bool comma = rest[end] == ',';
        rest.remove_prefix(end + 1);
        if (holding_) EndKey();
        if (part_ == Part::kSkippedLine) {
          if (!comma) part_ = Part::kBetweenLines;
        } else if (comma) {
          out << kKeyToValue;
          part_ = Part::kValue;
        } else {
          out << kKeyToValue << kPairClose;
          part_ = Part::kBetweenLines;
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
          part_ = Part::kBetweenLines;
        }
        break;
      }
      case Part::kSkippedLine: {
        const std::size_t end = rest.find('\n');
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (end != std::string_view::npos) part_ = Part::kBetweenLines;
        break;
      }
    }
  }
}

// The held key token is whole: the line is left out (kSkippedLine) or its pair goes on.
void ExportWriter::EndKey() {
  if ((*skip_)(key_)) {
    holding_ = false;
    part_ = Part::kSkippedLine;
  } else {
    Release();
  }
}

// Writes what is held back of the pair in progress; its line is no longer asked about.
void ExportWriter::Release() {
  if (!holding_) return;
  *out_ << kPairOpen << key_;
  holding_ = false;
  key_.clear();
}

void ExportWriter::ClosePair() {
  Release();
  if (part_ == Part::kSkippedLine) {
    part_ = Part::kBetweenLines;
    return;
  }
  if (part_ == Part::kLeadingCommas || part_ == Part::kKey) *out_ << kKeyToValue;
  if (part_ != Part::kBetweenLines) *out_ << kPairClose;
  part_ = Part::kBetweenLines;
}

bool ExportWriter::Finish() {
  *out_ << kExportFooter;
  return out_->Finish();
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
