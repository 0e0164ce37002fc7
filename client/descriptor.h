// The owner of one file descriptor of the client: its socket, its request file, its response
// file. Closing happens exactly once, when the owner goes.
#ifndef KV_CLIENT_DESCRIPTOR_H_
#define KV_CLIENT_DESCRIPTOR_H_

#include <unistd.h>

#include <utility>

namespace kv {

// Owns `fd` (or nothing, when it is negative) and closes it when destroyed. Movable, not
// copyable. Not thread-safe.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the descriptor now. Returns false, with errno set by close(), when the system
  // reports an error for it (for a file: data written before may be lost). The descriptor is
  // released either way; closing nothing succeeds.
  bool Close() {
    if (fd_ < 0) return true;
    return ::close(std::exchange(fd_, -1)) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace kv

#endif  // KV_CLIENT_DESCRIPTOR_H_
