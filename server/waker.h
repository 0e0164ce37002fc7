// Wakes the connection loop from its wait: a descriptor that the loop polls and that worker
// threads make readable. Thread-safe.
#ifndef KV_SERVER_WAKER_H_
#define KV_SERVER_WAKER_H_

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "store/file.h"

namespace kv {

class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), error_(fd_.valid() ? 0 : errno) {}

  // False if no descriptor could be had; error() then tells why.
  bool valid() const { return fd_.valid(); }
  int error() const { return error_; }
  int fd() const { return fd_.get(); }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
  }

  // Makes the descriptor unreadable until the next Wake.
  void Drain() {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &count, sizeof count);
  }

 private:
  UniqueFd fd_;
  int error_;
};

}  // namespace kv

#endif  // KV_SERVER_WAKER_H_
