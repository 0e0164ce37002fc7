// Socket helpers.
#include "base/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kv {

SendStatus SendSome(int fd, std::string_view bytes, std::size_t& sent) {
  while (sent < bytes.size()) {
    // The flags act on this call alone: MSG_DONTWAIT keeps it from waiting even on a blocking
    // socket, and MSG_NOSIGNAL turns SIGPIPE into EPIPE.
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    // send sets no errno when it returns 0, so one is supplied for the caller; looping again could
    // spin without progress.
    if (n == 0) {
      errno = EPIPE;
      return SendStatus::kFailed;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? SendStatus::kWouldBlock : SendStatus::kFailed;
  }
  return SendStatus::kAll;
}

bool SetNonBlocking(int fd) {
  int on = 1;
  // Changes just the non-blocking flag in one call, with no F_GETFL and F_SETFL round that must
  // preserve the others.
  return ::ioctl(fd, FIONBIO, &on) == 0;
}

bool SetNoDelay(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

std::string ResolveFailure::Reason() const {
  return error != 0 ? std::string(std::strerror(error)) : resolver_text;
}

namespace {

struct AddressListDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

std::vector<in_addr> ResolveIPv4(std::string_view host, ResolveFailure* failure) {
  // A string_view need not end in a zero byte, which both lookups below rely on.
  const std::string name(host);
  in_addr literal{};
  if (::inet_aton(name.c_str(), &literal) != 0) return {literal};

  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    if (failure != nullptr) {
      // errno has meaning only for EAI_SYSTEM; it is saved before another call can change it.
      failure->error = status == EAI_SYSTEM ? errno : 0;
      failure->resolver_text = ::gai_strerror(status);
    }
    return {};
  }
  const std::unique_ptr<addrinfo, AddressListDeleter> list(found);

  std::vector<in_addr> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in socket_address{};
    std::memcpy(&socket_address, entry->ai_addr, sizeof socket_address);
    addresses.push_back(socket_address.sin_addr);
  }
  // A lookup can succeed and still leave nothing once the loop has skipped unsuitable entries.
  if (addresses.empty() && failure != nullptr) {
    failure->error = 0;
    failure->resolver_text = "no IPv4 address";
  }
  return addresses;
}

std::string DottedAddress(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace kv
