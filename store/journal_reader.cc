// Reading a journal segment front to back in bounded memory.
#include "store/journal_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/file.h"
#include "base/file_system.h"
#include "store/journal_format.h"

namespace kv {
namespace {

// The length of the run of zero bytes that `bytes` starts with.
std::size_t ZeroPrefix(std::string_view bytes) {
  std::size_t i = 0;
  for (std::uint64_t word = 0; i + sizeof word <= bytes.size(); i += sizeof word) {
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if (word != 0) break;
  }
  while (i < bytes.size() && bytes[i] == '\0') ++i;
  return i;
}

// Reads the first `limit` bytes of a file in blocks, holding the bytes read but not yet taken.
class BlockReader {
 public:
  BlockReader(int fd, std::uint64_t limit, std::size_t block)
      : fd_(fd), limit_(limit), block_(block), buffer_(block, '\0') {}

  // Makes at least `count` bytes available. False if the file ends first (available() holds
  // what is left of it) or a read fails (failed(), errno set).
  bool Want(std::size_t count) {
    while (filled_ - start_ < count) {
      if (read_ == limit_) return false;
      if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, filled_ - start_);
        filled_ -= start_;
        start_ = 0;
      }
      if (buffer_.size() < count + block_) buffer_.resize(count + block_);
      const std::size_t room = std::min<std::uint64_t>(buffer_.size() - filled_, limit_ - read_);
      const ssize_t n =
          CurrentFileSystem().Pread(fd_, buffer_.data() + filled_, room, static_cast<off_t>(read_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed_ = true;
        return false;
      }
      if (n == 0) limit_ = read_;  // the file was shorter than it was when opened
      filled_ += n;
      read_ += n;
    }
    return true;
  }

  // Whether every byte from the first not taken to the end of the file is zero; reads (and
  // takes) them up to the first that is not. False too if a read fails (failed()).
  bool RestIsZero() {
    for (;;) {
      const std::string_view rest = available();
      const std::size_t zeros = ZeroPrefix(rest);
      Take(zeros);
      if (zeros < rest.size()) return false;
      if (!Want(1)) return !failed_;
    }
  }

  std::string_view available() const {
    return std::string_view(buffer_.data() + start_, filled_ - start_);
  }
  void Take(std::size_t count) { start_ += count; }
  bool failed() const { return failed_; }
  // The length of the file as read: where it ended, or `limit` if it did not end before.
  std::uint64_t limit() const { return limit_; }

 private:
  int fd_;
  std::uint64_t limit_;
  std::size_t block_;
  std::string buffer_;
  std::size_t start_ = 0;   // of the bytes not yet taken
  std::size_t filled_ = 0;  // the end of the bytes read
  std::uint64_t read_ = 0;  // from the file so far
  bool failed_ = false;
};

}  // namespace

std::optional<JournalSegmentRead> ReadJournalSegment(
    const Directory& dir, std::uint64_t number,
    const std::function<void(const RecordWrite&)>& on_write, std::size_t block,
    const std::function<void(const JournalMark&)>& on_mark) {
  const std::string name = JournalSegmentName(number);
  const UniqueFd fd = OpenFile(dir, name, O_RDONLY);
  if (!fd.valid()) return std::nullopt;
  return ReadJournalSegmentFrom(fd.get(), number, dir.PathOf(name), on_write, block, on_mark);
}

std::optional<JournalSegmentRead> ReadJournalSegmentFrom(
    int fd, std::uint64_t number, std::string path,
    const std::function<void(const RecordWrite&)>& on_write, std::size_t block,
    const std::function<void(const JournalMark&)>& on_mark) {
  const std::string name = JournalSegmentName(number);
  JournalSegmentRead read;
  read.number = number;
  read.path = std::move(path);
  const std::optional<FileIdentity> identity = IdentityOf(fd);
  if (!identity) return std::nullopt;

  BlockReader in(fd, identity->size, block);
  // Ends the good part at read.good_bytes for `reason`; nothing to tell if the file ends there.
  // After the header, zeros to the end of the file are the end too: the room of a segment
  // made ahead of its writes (JournalWriter::Prepare), which a record never checks as.
  auto end_good_part = [&](std::string_view reason) {
    if (!reason.empty() && read.good_bytes >= kJournalHeaderBytes && in.RestIsZero()) {
      reason = {};
    }
    read.file_bytes = in.limit();
    if (reason.empty()) return;
    read.dropped = name + ": " + std::to_string(read.file_bytes - read.good_bytes) +
                   " bytes dropped from offset " + std::to_string(read.good_bytes) + " (" +
                   std::string(reason) + ")";
  };

  if (!in.Want(kJournalHeaderBytes)) {
    if (in.failed()) return std::nullopt;
    end_good_part("header cut short");
    return read;
  }
  const std::optional<JournalHeader> header = ParseJournalHeader(in.available());
  if (!header) {
    end_good_part("bad header");
    return read;
  }
  read.sets = header->sets;
  const std::uint32_t salt = JournalSalt(header->format, number);
  in.Take(kJournalHeaderBytes);
  read.good_bytes = kJournalHeaderBytes;

  for (;;) {
    if (!in.Want(kJournalRecordHeaderBytes)) {
      if (in.failed()) return std::nullopt;
      end_good_part(in.available().empty() ? "" : "record cut short");
      return read;
    }
    const std::uint32_t length = ReadJournalU32(in.available().substr(4));
    if (length > kMaxJournalPayload) {
      end_good_part("record too long");
      return read;
    }
    const std::size_t record_bytes = kJournalRecordHeaderBytes + length;
    if (!in.Want(record_bytes)) {
      if (in.failed()) return std::nullopt;
      end_good_part("record cut short");
      return read;
    }
    const std::string_view record = in.available().substr(0, record_bytes);
    const std::string_view payload = record.substr(kJournalRecordHeaderBytes);
    if ((ReadJournalU32(record) ^ salt) != JournalRecordChecksum(record.substr(4, 4), payload)) {
      end_good_part("checksum mismatch");
      return read;
    }
    if (!payload.empty() && payload[0] == kJournalEndKind) {
      if (header->format != JournalFormat::kNumbered || payload.size() != kJournalEndPayloadBytes) {
        end_good_part("malformed record");
        return read;
      }
      // What stands after it is another segment's: not read.
      read.file_bytes = in.limit();
      return read;
    }
    if (!payload.empty() && payload[0] == kJournalStartKind) {
      const std::optional<std::uint64_t> previous = DecodeJournalStart(payload);
      if (!previous || read.good_bytes != kJournalHeaderBytes) {
        end_good_part("malformed record");
        return read;
      }
      read.previous_bytes = previous;
    } else if (!payload.empty() && payload[0] == kJournalMarkKind) {
      const std::optional<JournalMark> mark = DecodeJournalMark(payload);
      if (!mark) {
        end_good_part("malformed record");
        return read;
      }
      if (on_mark) on_mark(*mark);
    } else {
      const std::optional<RecordWrite> write = DecodeJournalPayload(payload);
      if (!write) {
        end_good_part("malformed record");
        return read;
      }
      on_write(*write);
      ++read.records;
    }
    in.Take(record_bytes);
    read.good_bytes += record_bytes;
  }
}

bool JournalGoesOn(const JournalSegmentRead& before, std::uint64_t next_number,
                   std::optional<std::uint64_t> next_start) {
  if (next_start && next_number == before.number + 1) return before.good_bytes >= *next_start;
  return before.dropped.empty();
}

std::optional<std::uint64_t> ReadJournalStart(const Directory& dir, std::uint64_t number) {
  const UniqueFd fd = OpenFile(dir, JournalSegmentName(number), O_RDONLY);
  constexpr std::size_t kBytes =
      kJournalHeaderBytes + kJournalRecordHeaderBytes + kJournalStartPayloadBytes;
  std::string head;
  if (!fd.valid() || !ReadExactlyAt(fd.get(), 0, kBytes, head)) return std::nullopt;
  const std::optional<JournalHeader> header = ParseJournalHeader(head);
  if (!header) return std::nullopt;
  const std::uint32_t salt = JournalSalt(header->format, number);
  const std::string_view record = std::string_view(head).substr(kJournalHeaderBytes);
  const std::string_view payload = record.substr(kJournalRecordHeaderBytes);
  if (ReadJournalU32(record.substr(4)) != kJournalStartPayloadBytes ||
      (ReadJournalU32(record) ^ salt) != JournalRecordChecksum(record.substr(4, 4), payload)) {
    return std::nullopt;
  }
  return DecodeJournalStart(payload);
}

}  // namespace kv
