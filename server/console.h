// The server's console: progress lines on one stream, system-call failures on another in the
// form "<text>: <description of the error>\n".
//
// Progress lines are buffered and reach the stream at each Flush (the loop flushes before
// every wait), so a pipe or file sees them promptly without one system call per line.
// Error lines are written at once. Without a progress stream (quiet) progress lines are
// dropped as they come, at no cost. Used by the loop's thread only.
#ifndef KV_SERVER_CONSOLE_H_
#define KV_SERVER_CONSOLE_H_

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace kv {

class Console {
 public:
  // The streams stay owned by the caller and must outlive the console. `out` may be null: no
  // progress lines.
  Console(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}
  ~Console() { Flush(); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Queues `text` and a line feed.
  void Line(std::string_view text) {
    if (!out_) return;
    pending_.append(text);
    pending_.push_back('\n');
  }

  // Queues `head`, `number` in decimal, `tail` and a line feed.
  void Line(std::string_view head, long long number, std::string_view tail = {}) {
    if (!out_) return;
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
    pending_.append(head);
    pending_.append(digits, end.ptr);
    pending_.append(tail);
    pending_.push_back('\n');
  }

  // Writes "<text>: <strerror(error)>\n" at once, after the queued lines.
  void Error(std::string_view text, int error);

  void Flush();

 private:
  std::FILE* out_;
  std::FILE* err_;
  std::string pending_;
};

}  // namespace kv

#endif  // KV_SERVER_CONSOLE_H_
