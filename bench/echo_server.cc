// echo_server: answers every complete KVMessage with its own bytes, the loopback limit of
// kvbench's message sizes (kvbench --proto echo).
//
//   echo_server PORT [THREADS]     THREADS defaults to the number of cores
//
// Each thread owns a listening socket on 0.0.0.0:PORT (SO_REUSEPORT, so the kernel spreads
// new connections over the threads) and one epoll loop over it and its connections; a
// connection is only ever touched by its thread. The bytes of a connection are cut into
// messages by the shared framer (white space between messages is dropped; a message over
// the text bound comes back cut to it). The server stops on SIGINT or SIGTERM and exits 0;
// it exits 1 when it cannot listen, 2 for a bad command line.
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/socket.h"
#include "base/text.h"
#include "message/message.h"

namespace kv::bench {
namespace {

constexpr std::size_t kReceiveBytes = 256 * 1024;
constexpr std::size_t kMaxPendingOutput = 4 * 1024 * 1024;  // beyond it, reading pauses
constexpr int kMaxEvents = 64;
constexpr int kListenBacklog = 1024;

struct EchoConnection {
  explicit EchoConnection(UniqueFd socket) : fd(std::move(socket)) {}
  UniqueFd fd;
  MessageFramer framer;
  std::string output;  // answers not yet sent, from output_sent on
  std::size_t output_sent = 0;
  std::uint32_t events = EPOLLIN;  // what epoll watches
};

// One thread's loop. Returns when `stop` becomes readable.
class EchoLoop {
 public:
  EchoLoop(UniqueFd listener, int stop) : listener_(std::move(listener)), stop_(stop) {}

  void Run() {
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid() || !Watch(listener_.get(), EPOLL_CTL_ADD, EPOLLIN) ||
        !Watch(stop_, EPOLL_CTL_ADD, EPOLLIN)) {
      std::perror("echo_server: epoll");
      return;
    }
    std::vector<epoll_event> events(kMaxEvents);
    for (;;) {
      const int ready = ::epoll_wait(epoll_.get(), events.data(), kMaxEvents, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        std::perror("echo_server: epoll_wait");
        return;
      }
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stop_) return;
        if (fd == listener_.get()) {
          AcceptAll();
          continue;
        }
        const auto found = connections_.find(fd);
        if (found == connections_.end()) continue;
        EchoConnection& connection = found->second;
        bool open = true;
        if (events[i].events & EPOLLOUT) open = Flush(connection);
        if (open && (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
          open = Receive(connection) && Flush(connection);
        }
        if (!open) Close(fd);
      }
    }
  }

 private:
  bool Watch(int fd, int operation, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return ::epoll_ctl(epoll_.get(), operation, fd, &event) == 0;
  }

  void AcceptAll() {
    for (;;) {
      UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.valid()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) std::perror("echo_server: accept");
        return;
      }
      SetNoDelay(fd.get());
      const int number = fd.get();
      if (!Watch(number, EPOLL_CTL_ADD, EPOLLIN)) {
        std::perror("echo_server: epoll_ctl");
        continue;
      }
      connections_.emplace(number, EchoConnection(std::move(fd)));
    }
  }

  // Reads what has arrived and queues the answers. False when the connection is over.
  bool Receive(EchoConnection& connection) {
    for (;;) {
      const ssize_t received = ::recv(connection.fd.get(), buffer_.data(), buffer_.size(), 0);
      if (received == 0) return false;
      if (received < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      connection.framer.Feed(std::string_view(buffer_.data(), static_cast<std::size_t>(received)));
      while (std::optional<Frame> frame = connection.framer.Next())
        connection.output += frame->text;
      if (static_cast<std::size_t>(received) < buffer_.size() ||
          connection.output.size() > kMaxPendingOutput) {
        return true;
      }
    }
  }

  // Sends what is queued; watches for room when the socket is full, and stops reading while
  // too much waits. False when the connection is over.
  bool Flush(EchoConnection& connection) {
    if (SendSome(connection.fd.get(), connection.output, connection.output_sent) ==
        SendStatus::kFailed) {
      return false;
    }
    if (connection.output_sent == connection.output.size()) {
      connection.output.clear();
      connection.output_sent = 0;
    }
    const std::size_t pending = connection.output.size() - connection.output_sent;
    std::uint32_t wanted = 0;
    if (pending > 0) wanted |= EPOLLOUT;
    if (pending <= kMaxPendingOutput) wanted |= EPOLLIN;
    if (wanted != connection.events) {
      connection.events = wanted;
      return Watch(connection.fd.get(), EPOLL_CTL_MOD, wanted);
    }
    return true;
  }

  void Close(int fd) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    connections_.erase(fd);
  }

  UniqueFd listener_;
  const int stop_;
  UniqueFd epoll_;
  std::unordered_map<int, EchoConnection> connections_;  // by descriptor
  std::vector<char> buffer_ = std::vector<char>(kReceiveBytes);
};

// A non-blocking listening socket on 0.0.0.0:port that shares the port with its siblings.
UniqueFd Listen(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    return UniqueFd();
  }
  return fd;
}

// Reads the whole of `text` as a decimal number in [low, high] into `value`.
bool ParseNumber(std::string_view text, unsigned low, unsigned high, unsigned& value) {
  const std::optional<unsigned> number = ParseDecimal<unsigned>(text);
  if (!number || *number < low || *number > high) return false;
  value = *number;
  return true;
}

int Main(int argc, char** argv) {
  unsigned port = 0;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  if (argc < 2 || argc > 3 || !ParseNumber(argv[1], 1, 65535, port) ||
      (argc == 3 && !ParseNumber(argv[2], 1, 1024, threads))) {
    std::fprintf(stderr, "usage: echo_server PORT [THREADS]\n");
    return 2;
  }

  // The stop signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) {
    std::perror("echo_server: eventfd");
    return 1;
  }
  std::vector<EchoLoop> loops;
  loops.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    UniqueFd listener = Listen(static_cast<std::uint16_t>(port));
    if (!listener.valid()) {
      std::fprintf(stderr, "echo_server: cannot listen on port %u: %s\n", port,
                   std::strerror(errno));
      return 1;
    }
    loops.emplace_back(std::move(listener), stop.get());
  }
  std::printf("echo_server: listening on 0.0.0.0:%u with %u threads\n", port, threads);
  std::fflush(stdout);

  {
    std::vector<std::jthread> workers;
    for (EchoLoop& loop : loops) workers.emplace_back([&loop] { loop.Run(); });
    int signal = 0;
    sigwait(&stop_signals, &signal);
    // The stop descriptor stays readable, so every loop sees it.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop.get(), &one, sizeof one);
  }
  std::printf("echo_server: stopped\n");
  return 0;
}

}  // namespace
}  // namespace kv::bench

int main(int argc, char** argv) { return kv::bench::Main(argc, argv); }
