// Connection loop.
#include "server/connection_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace kv {

ConnectionLoop::ConnectionLoop(int listener, ThreadPool& pool, Cache& cache, Console& console,
                               LoopSettings settings)
    : listener_(listener),
      pool_(pool),
      cache_(cache),
      console_(console),
      settings_(settings),
      receive_buffer_(settings.receive_size, '\0') {}

void ConnectionLoop::Run() {
  std::vector<pollfd> entries;
  for (;;) {
    console_.Line("---------------------------------------");
    console_.Flush();

    // Entry 0 is the listening socket, left out (a negative descriptor) while the set is
    // full; backlogged connections are left out likewise; the waker comes last.
    entries.clear();
    const bool full = connections_.size() + 1 >= settings_.max_entries;
    entries.push_back({full ? -1 : listener_, POLLIN, 0});
    for (const auto& connection : connections_) {
      if (connection->sending()) {
        entries.push_back({connection->fd(), POLLOUT, 0});
      } else if (connection->peer_closed() || connection->backlogged()) {
        entries.push_back({-1, POLLIN, 0});
      } else {
        entries.push_back({connection->fd(), POLLIN, 0});
      }
    }
    entries.push_back({waker_.fd(), POLLIN, 0});

    const int ready = ::poll(entries.data(), entries.size(), settings_.idle_timeout_ms);
    if (ready < 0) {
      console_.Error("  poll() failed", errno);
      break;
    }
    if (ready == 0) {
      console_.Line("  poll() timed out.  End program.");
      break;
    }

    // Connections accepted during this pass are first visited after the next wait.
    const std::size_t visited = connections_.size() + 1;
    for (std::size_t i = 0; i < visited; ++i) {
      const short events = entries[i].revents;
      if (events == 0) continue;
      if (events != entries[i].events) {
        console_.Line("  Error! revents = ", events);
      }
      if (i == 0) {
        AcceptBurst();
      } else if (entries[i].events == POLLOUT) {
        SendUnsent(i - 1);
      } else {
        Receive(i - 1);
      }
    }
    if (entries.back().revents != 0) {
      waker_.Drain();
      AttendToJobs();
    }
    Compact();
  }
  console_.Flush();
}

void ConnectionLoop::AcceptBurst() {
  console_.Line("  Listening socket is readable");
  while (connections_.size() + 1 < settings_.max_entries) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) console_.Error("  accept() failed", errno);
      return;
    }
    // Answers are small and often follow one another: send each at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    console_.Line("  New incoming connection - ", fd);
    connections_.push_back(
        std::make_shared<Connection>(UniqueFd(fd), pool_, cache_, waker_, settings_.max_waiting));
  }
}

void ConnectionLoop::Receive(std::size_t index) {
  Connection& connection = *connections_[index];
  console_.Line("  Descriptor ", connection.fd(), " is readable");
  const ssize_t received =
      ::recv(connection.fd(), receive_buffer_.data(), receive_buffer_.size(), 0);
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    console_.Error("  recv() failed", errno);
    Close(index, /*drop_waiting=*/true);
    return;
  }
  if (received == 0) {
    // The peer will send no more; what it sent before is still answered.
    console_.Line("  Connection closed");
    if (connection.EndOfRequests()) Close(index, /*drop_waiting=*/false);
    return;
  }
  console_.Line("  ", received, " bytes received");
  connection.framer().Feed(std::string_view(receive_buffer_.data(), received));
  connection.TakeRequests();
}

void ConnectionLoop::Close(std::size_t index, bool drop_waiting) {
  connections_[index]->Detach(drop_waiting);
  connections_[index].reset();
}

void ConnectionLoop::SendUnsent(std::size_t index) {
  Connection& connection = *connections_[index];
  if (const std::optional<int> error = connection.SendUnsent()) {
    // Once the peer has closed, a failed send only ends the connection.
    if (!connection.peer_closed()) console_.Error("  send() failed", *error);
    Close(index, /*drop_waiting=*/true);
  } else if (connection.peer_closed() && connection.finished()) {
    Close(index, /*drop_waiting=*/false);
  }
}

void ConnectionLoop::AttendToJobs() {
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    if (!connections_[i]) continue;
    if (const std::optional<int> error = connections_[i]->TakeSendFailure()) {
      console_.Error("  send() failed", *error);
      Close(i, /*drop_waiting=*/true);
    } else if (connections_[i]->peer_closed() && connections_[i]->finished()) {
      Close(i, /*drop_waiting=*/false);
    }
  }
}

void ConnectionLoop::Compact() { std::erase(connections_, nullptr); }

}  // namespace kv
