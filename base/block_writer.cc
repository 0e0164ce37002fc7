// BlockWriter's writes.
#include "base/block_writer.h"

#include <cerrno>

#include "base/file.h"

namespace kv {

BlockWriter::BlockWriter(int fd) : fd_(fd) { buffer_.reserve(kBlock); }

bool BlockWriter::Finish() {
  Flush();
  if (!ok_) errno = error_;
  return ok_;
}

void BlockWriter::Flush() {
  if (ok_ && !WriteAll(fd_, buffer_)) {
    ok_ = false;
    error_ = errno;
  }
  // Also after a failed write, so text that will not be written does not pile up in memory.
  buffer_.clear();
}

}  // namespace kv
