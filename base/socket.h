// Socket helpers: the one send loop over a non-blocking socket, the socket options that
// small messages want, and the lookup of a host's IPv4 addresses. Servers, clients and the
// benchmarks all go through these.
#ifndef KV_BASE_SOCKET_H_
#define KV_BASE_SOCKET_H_

#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class SendStatus {
  kAll,         // every byte is sent
  kWouldBlock,  // the socket takes no more now; wait until it is writable
  kFailed,      // errno tells why (the peer is gone: EPIPE, ECONNRESET)
};

// Sends `bytes` from offset `sent` on, advancing `sent` by what the socket took, until all are
// sent, the socket is full or sending fails. Never waits, on a blocking socket either: waiting
// for writability (and its deadline) is the caller's, on kWouldBlock. Retries on EINTR. Never
// raises SIGPIPE. A send that takes nothing of a non-empty rest fails with EPIPE.
SendStatus SendSome(int fd, std::string_view bytes, std::size_t& sent);

// Both return false, errno set, on failure. SetNonBlocking is ioctl(FIONBIO).
bool SetNonBlocking(int fd);
// Small requests and answers go out at once instead of waiting to be coalesced.
bool SetNoDelay(int fd);

// Why ResolveIPv4 found no address.
struct ResolveFailure {
  int error = 0;              // the errno of a lookup that failed in the system, else 0
  std::string resolver_text;  // the resolver's words: its error text, or "no IPv4 address"

  // The system's text for `error` when there is one, the resolver's otherwise.
  std::string Reason() const;
};

// The IPv4 addresses that `host` stands for, in the order to try them: the address itself
// when `host` is in a notation inet_aton reads (every form it accepts, "127.1" among them),
// otherwise those the resolver gives for the name. When there are none, `failure` (if not
// null) says why. Blocks while the resolver asks the name service.
std::vector<in_addr> ResolveIPv4(std::string_view host, ResolveFailure* failure);

// `address` in dotted notation ("127.0.0.1").
std::string DottedAddress(in_addr address);

}  // namespace kv

#endif  // KV_BASE_SOCKET_H_
