// Reading record files beside the store (ExportFile), writing the export document
// (ExportWriter) and the JSON encoding of its keys and values, and the store's own export of
// every set (RecordStore::dumpToFile).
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

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; regular files ignore it.
constexpr int kExportOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

std::optional<ExportFile> ExportFile::Open(std::string path) {
  UniqueFd fd = OpenFile(path, kExportOpenFlags);
  return Opened(std::move(fd), std::move(path));
}

std::optional<ExportFile> ExportFile::Open(const Directory& dir, std::string_view name) {
  return Opened(OpenFile(dir, name, kExportOpenFlags), dir.PathOf(name));
}

std::optional<ExportFile> ExportFile::Opened(UniqueFd fd, std::string path) {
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

constexpr std::string_view kJsonHeader = "[\n";
constexpr std::string_view kJsonPairOpen = "{\"key\": ";
constexpr std::string_view kJsonKeyToValue = ", \"value\": ";
constexpr std::string_view kJsonBase64Open = "{\"base64\": \"";
constexpr std::string_view kJsonBase64Close = "\"}";

constexpr std::string_view kCsvHeader = "key,value\r\n";

// The length of the UTF-8 sequence that starts at `bytes[at]`, 0 if none does.
std::size_t Utf8SequenceAt(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The range the byte after the lead may take: narrower than 80-BF where a wider one would
  // allow an overlong form, a surrogate or a code point above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

bool IsUtf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = Utf8SequenceAt(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

void AppendJsonString(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (std::size_t at = 0; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (const std::string_view next = text.substr(at, 3);
               next == "\u2028" || next == "\u2029") {
      // They end a line in JavaScript, which may take the text as a literal.
      out += next == "\u2028" ? "\\u2028" : "\\u2029";
      at += next.size() - 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void AppendBase64(std::string& out, std::string_view bytes) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16 |
                                static_cast<unsigned char>(bytes[at + 1]) << 8 |
                                static_cast<unsigned char>(bytes[at + 2]);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  if (at == bytes.size()) return;
  const bool two = bytes.size() - at == 2;
  const std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16 |
                              (two ? static_cast<unsigned char>(bytes[at + 1]) << 8 : 0);
  out += kAlphabet[group >> 18];
  out += kAlphabet[(group >> 12) & 0x3F];
  out += two ? kAlphabet[(group >> 6) & 0x3F] : '=';
  out += '=';
}

ExportWriter::ExportWriter(int fd, ExportFormat format)
    : out_(std::make_unique<BlockWriter>(fd)), format_(format), block_(kLineReadBlock, '\0') {
  switch (format_) {
    case ExportFormat::kXml: *out_ << kExportHeader; break;
    case ExportFormat::kJson: *out_ << kJsonHeader; break;
    case ExportFormat::kCsv: *out_ << kCsvHeader; break;
  }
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
  while (!rest.empty()) {
    switch (part_) {
      case Part::kBetweenLines:
        if (skip_ != nullptr) {
          holding_ = true;
          key_.clear();
        } else {
          WritePairOpen();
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
          WriteTokenBytes(rest.substr(0, length));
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
          WriteKeyToValue();
          part_ = Part::kValue;
        } else {
          WriteKeyToValue();
          WritePairEnd();
          part_ = Part::kBetweenLines;
        }
        break;
      }
      case Part::kValue: {
        const std::size_t end = rest.find('\n');
        WriteTokenBytes(rest.substr(0, end));
        if (end == std::string_view::npos) {
          rest = {};
        } else {
          WritePairEnd();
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
  WritePairOpen();
  WriteTokenBytes(key_);
  holding_ = false;
  key_.clear();
}

void ExportWriter::ClosePair() {
  Release();
  if (part_ == Part::kSkippedLine) {
    part_ = Part::kBetweenLines;
    return;
  }
  if (part_ == Part::kLeadingCommas || part_ == Part::kKey) WriteKeyToValue();
  if (part_ != Part::kBetweenLines) WritePairEnd();
  part_ = Part::kBetweenLines;
}

void ExportWriter::WritePairOpen() {
  switch (format_) {
    case ExportFormat::kXml: *out_ << kPairOpen; break;
    case ExportFormat::kJson: *out_ << (any_pair_ ? ",\n" : "") << kJsonPairOpen; break;
    case ExportFormat::kCsv: *out_ << "\""; break;
  }
  any_pair_ = true;
}

void ExportWriter::WriteTokenBytes(std::string_view bytes) {
  switch (format_) {
    case ExportFormat::kXml:
      *out_ << bytes;
      return;
    case ExportFormat::kCsv:
      for (std::size_t quote = bytes.find('"'); quote != std::string_view::npos;
           quote = bytes.find('"')) {
        *out_ << bytes.substr(0, quote + 1) << "\"";
        bytes.remove_prefix(quote + 1);
      }
      *out_ << bytes;
      return;
    case ExportFormat::kJson:
      break;
  }
  if (!streaming_ && token_.size() + bytes.size() <= kMaxRecordLine) {
    token_.append(bytes);
    return;
  }
  // Too long to hold: base64 from here on, three bytes at a time, the rest held back.
  if (!streaming_) *out_ << kJsonBase64Open;
  streaming_ = true;
  encoded_.clear();
  if (!token_.empty()) {
    const std::size_t fill = std::min<std::size_t>((3 - token_.size() % 3) % 3, bytes.size());
    token_.append(bytes.substr(0, fill));
    bytes.remove_prefix(fill);
    const std::size_t whole = token_.size() - token_.size() % 3;
    AppendBase64(encoded_, std::string_view(token_).substr(0, whole));
    token_.erase(0, whole);
  }
  const std::size_t whole = bytes.size() - bytes.size() % 3;
  AppendBase64(encoded_, bytes.substr(0, whole));
  token_.append(bytes.substr(whole));
  *out_ << encoded_;
}

void ExportWriter::EndJsonToken() {
  encoded_.clear();
  if (streaming_) {
    AppendBase64(encoded_, token_);
    encoded_ += kJsonBase64Close;
  } else if (IsUtf8(token_)) {
    AppendJsonString(encoded_, token_);
  } else {
    encoded_ += kJsonBase64Open;
    AppendBase64(encoded_, token_);
    encoded_ += kJsonBase64Close;
  }
  *out_ << encoded_;
  token_.clear();
  streaming_ = false;
}

void ExportWriter::WriteKeyToValue() {
  switch (format_) {
    case ExportFormat::kXml: *out_ << kKeyToValue; break;
    case ExportFormat::kJson:
      EndJsonToken();
      *out_ << kJsonKeyToValue;
      break;
    case ExportFormat::kCsv: *out_ << "\",\""; break;
  }
}

void ExportWriter::WritePairEnd() {
  switch (format_) {
    case ExportFormat::kXml: *out_ << kPairClose; break;
    case ExportFormat::kJson:
      EndJsonToken();
      *out_ << "}";
      break;
    case ExportFormat::kCsv: *out_ << "\"\r\n"; break;
  }
}

bool ExportWriter::Finish() {
  switch (format_) {
    case ExportFormat::kXml: *out_ << kExportFooter; break;
    case ExportFormat::kJson: *out_ << (any_pair_ ? "\n]\n" : "]\n"); break;
    case ExportFormat::kCsv: break;
  }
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
    const std::optional<ExportFile> record = ExportFile::Open(data_dir_, files.record_name);
    if (!record) continue;
    if (!out.Add(*record)) {
      out.ClosePair();
      read = false;
    }
  }
  return out.Finish() && read;
}

}  // namespace kv
