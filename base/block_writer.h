// Writing a long output to a descriptor in large blocks.
#ifndef KV_BASE_BLOCK_WRITER_H_
#define KV_BASE_BLOCK_WRITER_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// Collects text and writes it to a descriptor in blocks of about kBlock bytes (WriteAll at the
// descriptor's position). After the first failed write nothing more is written, and errno
// holds that write's error until Finish returns. Does not own the descriptor. Not thread-safe.
class BlockWriter {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;

  explicit BlockWriter(int fd);

  BlockWriter& operator<<(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kBlock) Flush();
    return *this;
  }

  // Writes what is left; true if every byte was written, false with errno set otherwise.
  bool Finish();

  // False once a write has failed.
  bool ok() const { return ok_; }

 private:
  void Flush();

  int fd_;
  bool ok_ = true;
  int error_ = 0;
  std::string buffer_;
};

}  // namespace kv

#endif  // KV_BASE_BLOCK_WRITER_H_
