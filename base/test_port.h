// Test support: a TCP port on 127.0.0.1 where nobody listens.
#ifndef KV_BASE_TEST_PORT_H_
#define KV_BASE_TEST_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "base/file.h"

namespace kv::testing_support {

// A port on 127.0.0.1 that was free a moment ago, so that a connect to it is refused.
inline std::uint16_t DeadPort() {
  const UniqueFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace kv::testing_support

#endif  // KV_BASE_TEST_PORT_H_
