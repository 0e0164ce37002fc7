// Line reading over read(2).
#include "client/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace kv {

// Serves lines from a buffer, calling ReadBlock only when the unscanned part holds no line feed,
// so one block can feed many calls.
LineReader::Result LineReader::Next(std::string& line) {
  if (error_ != 0) return Result::kError;
  while (true) {
    const std::size_t feed = pending_.find('\n', scanned_);
    if (feed != std::string::npos) {
      line.assign(pending_, start_, feed - start_);
      start_ = scanned_ = feed + 1;
      return Result::kLine;
    }
    scanned_ = pending_.size();
    if (ended_) break;
    const ssize_t received = ReadBlock();
    if (received < 0) return Result::kError;
    if (received == 0) ended_ = true;
  }
  // The input has ended: what is left is its last line, if anything is left.
  if (start_ == pending_.size()) return Result::kEnd;
  line.assign(pending_, start_);
  // With everything consumed, the next call finds ended_ set and returns kEnd.
  start_ = scanned_ = pending_.size();
  return Result::kLine;
}

ssize_t LineReader::ReadBlock() {
  pending_.erase(0, start_);
  // Cannot wrap, as scanned_ is at least start_: 3 and 5 become 0 and 2.
  scanned_ -= start_;
  start_ = 0;
  const std::size_t old_size = pending_.size();
  pending_.resize(old_size + kBlockSize);
  ssize_t received;
  do {
    received = ::read(fd_, pending_.data() + old_size, kBlockSize);
  } while (received < 0 && errno == EINTR);
  // Trims the unfilled tail, whose zero bytes would otherwise pass for input.
  pending_.resize(old_size + (received > 0 ? static_cast<std::size_t>(received) : 0));
  // Must be nonzero, since Next tests it to keep failing.
  if (received < 0) error_ = errno != 0 ? errno : EIO;
  return received;
}

}  // namespace kv
