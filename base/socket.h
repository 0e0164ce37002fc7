// Socket helpers: sending on a non-blocking socket and the options small messages want.
#ifndef KV_BASE_SOCKET_H_
#define KV_BASE_SOCKET_H_

#include <cstddef>
#include <string_view>

namespace kv {

enum class SendStatus {
  kAll,         // every byte is sent
  kWouldBlock,  // the socket takes no more now; wait until it is writable
  kFailed,      // errno tells why (the peer is gone: EPIPE, ECONNRESET)
};

// Sends `bytes` from offset `sent` on, advancing `sent` by what the socket took, until all are
// sent, the socket is full or sending fails. Retries on EINTR. Never raises SIGPIPE.
SendStatus SendSome(int fd, std::string_view bytes, std::size_t& sent);

// Both return false, errno set, on failure.
bool SetNonBlocking(int fd);
// Small requests and answers go out at once instead of waiting to be coalesced.
bool SetNoDelay(int fd);

}  // namespace kv

#endif  // KV_BASE_SOCKET_H_
