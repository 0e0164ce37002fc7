// The server's listening socket.
#ifndef KV_SERVER_LISTENER_H_
#define KV_SERVER_LISTENER_H_

#include <netinet/in.h>

#include <optional>
#include <string>

#include "base/file.h"
#include "server/console.h"

namespace kv {

// Opens an IPv4 TCP socket with address reuse on, switches it to non-blocking mode, binds it
// to `address` (by default every local address) on the low 16 bits of `port` and listens with
// a backlog of 32. On a failure prints its error line ("Network Error: Could not create
// socket", "setsockopt() failed", "ioctl() failed", "bind() failed" or "listen() failed") and
// returns no descriptor.
UniqueFd OpenListener(int port, Console& console, in_addr address = {htonl(INADDR_ANY)});

// The address and port that `listener` is bound to, as "a.b.c.d:port"; nothing if the system
// cannot tell (errno set).
std::optional<std::string> BoundAddress(int listener);

}  // namespace kv

#endif  // KV_SERVER_LISTENER_H_
