// Socket helpers.
#include "base/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace kv {

SendStatus SendSome(int fd, std::string_view bytes, std::size_t& sent) {
  while (sent < bytes.size()) {
    // The offset moves only by what the socket took, so a caller that got kWouldBlock resumes by
    // passing the same bytes and `sent`: with 4 of 10 taken, the next send offers 6.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? SendStatus::kWouldBlock : SendStatus::kFailed;
  }
  return SendStatus::kAll;
}

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces all the status flags, hence the read first.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SetNoDelay(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

}  // namespace kv
