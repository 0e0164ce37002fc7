// Connection loop.
#include "server/connection_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "base/heap.h"
#include "base/socket.h"

namespace kv {
namespace {

// Errors of accept that persist while the process is short of descriptors or memory.
bool OutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

ConnectionLoop::ConnectionLoop(int listener, ThreadPool& pool, Cache& cache, Console& console,
                               LoopSettings settings)
    : listener_(listener),
      pool_(pool),
      cache_(cache),
      console_(console),
      settings_(settings),
      gauge_(waker_, cache, settings.max_held_total),
      receive_buffer_(settings.receive_size, '\0') {
  cache_.SetReleaseReport([this] { gauge_.CacheReleased(); });
}

ConnectionLoop::~ConnectionLoop() { cache_.SetReleaseReport(nullptr); }

int ConnectionLoop::WaitMs(Clock::time_point last_event) const {
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> until;
  if (settings_.idle_timeout_ms >= 0) {
    // With a job queued or running, the idle time can only begin after it ends.
    const Clock::time_point since =
        gauge_.jobs_pending() ? now : std::max(last_event, gauge_.last_job_end());
    until = since + std::chrono::milliseconds(settings_.idle_timeout_ms);
  }
  if (accept_resumes_) until = until ? std::min(*until, *accept_resumes_) : *accept_resumes_;
  if (heap_to_return_) {
    const Clock::time_point purge = HeapReturnAt(last_event);
    until = until ? std::min(*until, purge) : purge;
  }
  if (handshake_due_) until = until ? std::min(*until, *handshake_due_) : *handshake_due_;
  if (!until) return -1;
  if (*until <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*until - now).count());
}

bool ConnectionLoop::IdleTimeOver(Clock::time_point last_event) const {
  if (settings_.idle_timeout_ms < 0 || gauge_.jobs_pending()) return false;
  const Clock::time_point since = std::max(last_event, gauge_.last_job_end());
  return Clock::now() >= since + std::chrono::milliseconds(settings_.idle_timeout_ms);
}

ConnectionLoop::Clock::time_point ConnectionLoop::HeapReturnAt(Clock::time_point last_event) const {
  // With a job queued or running, the quiet can only begin after it ends.
  const Clock::time_point since =
      gauge_.jobs_pending() ? Clock::now() : std::max(last_event, gauge_.last_job_end());
  return since + kReturnHeapAfter;
}

void ConnectionLoop::ReturnHeapIfQuiet(Clock::time_point last_event) {
  if (!heap_to_return_ || gauge_.jobs_pending() || Clock::now() < HeapReturnAt(last_event)) {
    return;
  }
  heap_to_return_ = false;
  if (HeapBytesFree() >= kReturnHeapFrom) ReturnFreeHeap();
}

int ConnectionLoop::DrainWaitMs(Clock::time_point last_event) const {
  // The end of the last job wakes the loop (WakeWhenJobsEnd).
  if (gauge_.jobs_pending()) return -1;
  const Clock::time_point until = std::max(last_event, gauge_.last_job_end()) +
                                  std::chrono::milliseconds(settings_.drain_stall_ms);
  const Clock::time_point now = Clock::now();
  if (until <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

bool ConnectionLoop::DrainOver(Clock::time_point last_event) const {
  if (gauge_.jobs_pending()) return false;
  const bool unsent = std::any_of(connections_.begin(), connections_.end(),
                                  [](const auto& connection) { return connection->sending(); });
  return !unsent || DrainWaitMs(last_event) == 0;
}

void ConnectionLoop::Run() {
  std::vector<pollfd> entries;
  Clock::time_point last_event = Clock::now();
  // After a stop signal: what was received is answered, nothing new is taken.
  bool draining = false;
  for (;;) {
    console_.Line("---------------------------------------");
    // The end of a drain takes the place of a wait, so its line follows the dashes as the
    // idle stop's line does.
    if (draining && DrainOver(last_event)) {
      console_.Line("  Signal received.  End program.");
      break;
    }
    console_.Flush();

    // Entry 0 is the listening socket, left out (a negative descriptor) while the set is
    // full, the listener rests or the loop drains; connections that may not be read now are
    // left out likewise; the waker and the stop signals come last.
    entries.clear();
    if (accept_resumes_ && Clock::now() >= *accept_resumes_) accept_resumes_.reset();
    const bool full = live_ + 1 >= settings_.max_entries;
    entries.push_back({full || accept_resumes_ || draining ? -1 : listener_, POLLIN, 0});
    handshake_due_.reset();
    for (const auto& connection : connections_) {
      if (connection->handshaking()) {
        entries.push_back({draining ? -1 : connection->fd(), connection->handshake_wants(), 0});
        handshake_due_ = std::min(handshake_due_.value_or(connection->handshake_by()),
                                  connection->handshake_by());
      } else if (connection->sending()) {
        entries.push_back({connection->fd(), POLLOUT, 0});
      } else if (draining || connection->peer_closed() || !connection->MayRead()) {
        entries.push_back({-1, POLLIN, 0});
      } else {
        if (connection->buffered()) buffered_entries_.push_back(entries.size());
        entries.push_back({connection->fd(), POLLIN, 0});
      }
    }
    const std::size_t waker_entry = entries.size();
    entries.push_back({waker_.fd(), POLLIN, 0});
    const std::size_t signal_entry = entries.size();
    entries.push_back({stop_signals_ && !draining ? stop_signals_->fd() : -1, POLLIN, 0});

    // A connection whose TLS stream holds requests is read without waiting, as if readable.
    const int wait_ms = !buffered_entries_.empty() ? 0
                        : draining                 ? DrainWaitMs(last_event)
                                                   : WaitMs(last_event);
    int ready = events_.Wait(entries, wait_ms);
    if (ready < 0) {
      console_.Error("  poll() failed", errno);
      break;
    }
    for (const std::size_t entry : buffered_entries_) {
      if (entries[entry].revents == 0) ++ready;
      entries[entry].revents |= POLLIN;
    }
    buffered_entries_.clear();
    if (ready == 0) {
      // The wait may have ended only for the listener's rest, for the heap's return, for a
      // handshake's deadline, or with a job still running.
      if (handshakes_ != 0) {
        CloseLateHandshakes();
        Compact();
      }
      if (!draining && IdleTimeOver(last_event)) {
        console_.Line("  poll() timed out.  End program.");
        break;
      }
      if (!draining) ReturnHeapIfQuiet(last_event);
      continue;
    }
    heap_to_return_ = true;
    if (settings_.tls) HandReadsOn(entries, waker_entry);

    // Connections accepted during this pass are first visited after the next wait.
    bool network_event = false;
    for (std::size_t i = 0; i < waker_entry; ++i) {
      const short events = entries[i].revents;
      if (events == 0) continue;
      // Closed earlier in this pass (the accept burst first attends to finished jobs).
      if (i > 0 && !connections_[i - 1]) continue;
      if (events != entries[i].events) {
        console_.Line("  Error! revents = ", events);
      }
      if (i == 0) {
        network_event = AcceptBurst() || network_event;
        continue;
      }
      network_event = true;
      if (connections_[i - 1]->handshaking()) {
        Handshake(i - 1, events);
      } else if (entries[i].events == POLLOUT) {
        SendUnsent(i - 1);
      } else {
        Receive(i - 1);
      }
    }
    if (network_event) last_event = Clock::now();
    if (entries[waker_entry].revents != 0) {
      waker_.Drain();
      AttendToJobs();
    }
    if (handshakes_ != 0) CloseLateHandshakes();
    if (entries[signal_entry].revents != 0 && stop_signals_->Take()) {
      draining = true;
      gauge_.WakeWhenJobsEnd();
      last_event = Clock::now();
    }
    reads_out_.clear();  // every read handed on was collected or settled
    Compact();
  }
  console_.Flush();
}

void ConnectionLoop::HandReadsOn(const std::vector<pollfd>& entries, std::size_t end) {
  reads_out_.assign(connections_.size(), false);
  // Bytes the reads handed on may add to the total before the loop sees them: the total's
  // bound holds them back as it would hold back the loop's own reads, one after another.
  std::size_t reserved = 0;
  for (std::size_t i = 1; i < end; ++i) {
    Connection& connection = *connections_[i - 1];
    if (entries[i].revents == 0 || entries[i].events != POLLIN || connection.handshaking() ||
        !connection.reads_on_worker()) {
      continue;
    }
    reserved += settings_.receive_size;
    if (gauge_.total() + reserved >= settings_.max_held_total) return;
    if (!connection.MayRead()) continue;
    reads_out_[i - 1] = connection.StartRead(settings_.receive_size);
  }
}

bool ConnectionLoop::AcceptBurst() {
  console_.Line("  Listening socket is readable");
  bool accepted = false;
  // Connections whose peers left and whose answers are all sent give up their places first,
  // so that a client that just left does not count against the limit.
  AttendToJobs();
  while (live_ + 1 < settings_.max_entries) {
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    // A TLS stream reads and writes the socket itself, and must never wait.
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                             SOCK_CLOEXEC | (settings_.tls ? SOCK_NONBLOCK : 0));
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return true;
      if (!OutOfResources(error)) {
        console_.Error("  accept() failed", error);
        return true;
      }
      // The connection stays in the backlog, and the listener stays readable: rest it a while
      // instead of trying again at once, and say so once until an accept succeeds again.
      if (!accept_failing_) console_.Error("  accept() failed", error);
      accept_failing_ = true;
      accept_resumes_ = Clock::now() + std::chrono::milliseconds(settings_.accept_pause_ms);
      return accepted;
    }
    accepted = true;
    accept_failing_ = false;
    if (!settings_.allow.Allows(peer.sin_addr)) {
      Refuse(UniqueFd(fd), peer.sin_addr);
      continue;
    }
    refusing_ = false;
    // Answers are small and often follow one another: send each at once.
    SetNoDelay(fd);
    console_.Line("  New incoming connection - ", fd);
    Connection::Peer accepted{
        .fd = UniqueFd(fd), .address = peer.sin_addr, .tls = nullptr, .handshake_by = {}};
    if (settings_.tls) {
      accepted.tls = TlsStream::Accept(*settings_.tls, fd);
      if (!accepted.tls) {
        console_.Error("  SSL_new() failed", ENOMEM);
        continue;
      }
      accepted.handshake_by =
          Clock::now() + std::chrono::milliseconds(settings_.handshake_timeout_ms);
      ++handshakes_;
    }
    connections_.push_back(std::make_shared<Connection>(
        std::move(accepted), pool_, cache_, waker_, gauge_,
        ConnectionLimits{.max_waiting = settings_.max_waiting,
                         .max_held_bytes = settings_.max_held_per_connection},
        counters_));
    ++live_;
    if (live_ + 1 >= settings_.max_entries && !at_limit_) {
      at_limit_ = true;
      counters_.limit_reached.Add();
      console_.Flush();
      std::fprintf(stderr, "connection limit of %zu reached; new clients wait\n",
                   settings_.max_entries - 1);
      std::fflush(stderr);
    }
  }
  return true;
}

void ConnectionLoop::Refuse(UniqueFd connection, in_addr peer) {
  connection.reset();
  if (std::exchange(refusing_, true)) return;
  const std::string address = DottedAddress(peer);
  console_.Flush();
  std::fprintf(stderr, "Refused a connection from %s: not in --allow\n", address.c_str());
  std::fflush(stderr);
}

void ConnectionLoop::Receive(std::size_t index) {
  Connection& connection = *connections_[index];
  const bool handed_on = index < reads_out_.size() && reads_out_[index];
  // Others read in this pass may have taken what the bounds allowed.
  if (!handed_on && !connection.MayRead()) return;
  console_.Line("  Descriptor ", connection.fd(), " is readable");
  using Kind = Connection::Receipt::Kind;
  Connection::Collected collected;
  if (handed_on) {
    reads_out_[index] = false;
    collected = connection.CollectRead(receive_buffer_);
  } else {
    collected.receipt = connection.Receive(receive_buffer_);
  }
  const Connection::Receipt& got = collected.receipt;
  switch (got.kind) {
    case Kind::kNothing:
      return;
    case Kind::kFailed:
      console_.Error("  recv() failed", got.error);
      Close(index, /*drop_waiting=*/true);
      return;
    case Kind::kClosed:
      // The peer will send no more; what it sent before is still answered.
      console_.Line("  Connection closed");
      if (connection.EndOfRequests()) Close(index, /*drop_waiting=*/false);
      return;
    case Kind::kBytes:
      break;
  }
  console_.Line("  ", got.size, " bytes received");
  counters_.bytes_received.Add(got.size);
  if (!collected.fed) connection.Received(std::string_view(receive_buffer_.data(), got.size));
}

void ConnectionLoop::Handshake(std::size_t index, short ready) {
  Connection& connection = *connections_[index];
  if ((ready & POLLIN) != 0) console_.Line("  Descriptor ", connection.fd(), " is readable");
  using Step = Connection::HandshakeStep;
  switch (connection.Handshake()) {
    case Step::kDone:
      --handshakes_;
      return;
    case Step::kWaiting:
      return;
    case Step::kPeerLeft:
      console_.Line("  Connection closed");
      Close(index, /*drop_waiting=*/true);
      return;
    case Step::kFailed:
      SayOfHandshake(index, "failed: " + connection.handshake_error());
      Close(index, /*drop_waiting=*/true);
      return;
  }
}

void ConnectionLoop::CloseLateHandshakes() {
  const Clock::time_point now = Clock::now();
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    if (connections_[i] && connections_[i]->handshaking() &&
        connections_[i]->handshake_by() <= now) {
      SayOfHandshake(i, "timed out");
      Close(i, /*drop_waiting=*/true);
    }
  }
}

void ConnectionLoop::SayOfHandshake(std::size_t index, const std::string& what) {
  const in_addr peer = connections_[index]->peer_address();
  const std::string address = DottedAddress(peer);
  console_.Flush();
  std::fprintf(stderr, "TLS handshake with %s %s\n", address.c_str(), what.c_str());
  std::fflush(stderr);
}

void ConnectionLoop::Close(std::size_t index, bool drop_waiting) {
  if (connections_[index]->handshaking()) --handshakes_;
  if (index < reads_out_.size() && reads_out_[index]) {
    reads_out_[index] = false;
    connections_[index]->SettleRead();
  }
  events_.Unwatch(connections_[index]->fd());
  connections_[index]->Detach(drop_waiting);
  connections_[index].reset();
  --live_;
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

void ConnectionLoop::Compact() {
  std::erase(connections_, nullptr);
  if (live_ + 1 < settings_.max_entries) at_limit_ = false;
}

}  // namespace kv
