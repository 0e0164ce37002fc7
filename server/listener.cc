// Listening socket.
#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/socket.h"

namespace kv {

// Builds the listening socket one system call at a time, stopping at the first failure with its
// errno sent to the console, and reads a socket's actual address back from the kernel.
UniqueFd OpenListener(int port, Console& console, in_addr address) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) {
    console.Error("Network Error: Could not create socket", errno);
    return {};
  }
  int on = 1;
  // Must precede bind(), which consults the option; otherwise a restart can fail with EADDRINUSE
  // while old connections sit in TIME_WAIT.
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    console.Error("setsockopt() failed", errno);
    return {};
  }
  if (!SetNonBlocking(listener.get())) {
    console.Error("ioctl() failed", errno);
    return {};
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = address;
  // The cast wraps modulo 65536, so 65616 becomes port 80.
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    console.Error("bind() failed", errno);
    return {};
  }
  if (::listen(listener.get(), 32) < 0) {
    console.Error("listen() failed", errno);
    return {};
  }
  return listener;
}

// Asking the kernel gives the port it picked when OpenListener was passed 0.
std::optional<std::string> BoundAddress(int listener) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) < 0) {
    return std::nullopt;
  }
  return DottedAddress(local.sin_addr) + ":" + std::to_string(ntohs(local.sin_port));
}

}  // namespace kv
