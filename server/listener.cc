// Listening socket.
#include "server/listener.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace kv {

UniqueFd OpenListener(int port, Console& console) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) {
    console.Error("Network Error: Could not create socket", errno);
    return {};
  }
  int on = 1;
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    console.Error("setsockopt() failed", errno);
    return {};
  }
  if (::ioctl(listener.get(), FIONBIO, &on) < 0) {
    console.Error("ioctl() failed", errno);
    return {};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    console.Error("bind() failed", errno);
    return {};
  }
  if (::listen(listener.get(), 32) < 0) {
    console.Error("listen() failed", errno);
    return {};
  }
  return listener;
}

}  // namespace kv
