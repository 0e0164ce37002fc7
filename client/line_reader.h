// Reading text one line at a time from a descriptor: the client's request file and, in
// interactive mode, its standard input.
//
// A line is every byte up to the next line feed, which is consumed and not kept; a last line
// without a line feed is a line all the same. Lines have no length limit. Unlike a stream
// library's line reader this one tells the end of the input from a failed read, and keeps the
// system's error for the latter.
#ifndef KV_CLIENT_LINE_READER_H_
#define KV_CLIENT_LINE_READER_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kv {

// Reads lines from a descriptor it borrows (the caller keeps it open while the reader is in
// use). Reads ahead in blocks, so nothing else should read the descriptor meanwhile. Not
// thread-safe.
class LineReader {
 public:
  enum class Result {
    kLine,   // `line` holds the next line
    kEnd,    // the input has ended; no more lines
    kError,  // a read failed; error() gives its errno
  };

  explicit LineReader(int fd) : fd_(fd) {}

  // Replaces `line` with the next line. Retries reads interrupted by a signal. After kEnd or
  // kError every further call returns the same result again.
  Result Next(std::string& line);

  // The errno of the failed read, once Next() has returned kError; 0 before.
  int error() const { return error_; }

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  // Drops the bytes already returned, then reads one more block onto the end of `pending_`.
  // Returns the byte count, 0 at the end, -1 on failure.
  ssize_t ReadBlock();

  const int fd_;
  std::string pending_;      // bytes read; those from `start_` on are not yet returned
  std::size_t start_ = 0;    // where the next line begins in `pending_`
  std::size_t scanned_ = 0;  // from `start_` up to here, `pending_` holds no line feed
  bool ended_ = false;
  int error_ = 0;
};

}  // namespace kv

#endif  // KV_CLIENT_LINE_READER_H_
