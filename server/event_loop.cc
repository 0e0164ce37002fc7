// The wait on epoll, with poll's interface.
#include "server/event_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>

namespace kv {

std::chrono::microseconds EventLoop::DefaultSpin() {
  return std::thread::hardware_concurrency() >= kSpinCores ? kSpinBeforeSleep
                                                           : std::chrono::microseconds(0);
}

EventLoop::EventLoop(std::chrono::microseconds spin_before_sleep)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      epoll_error_(epoll_.valid() ? 0 : errno),
      spin_before_sleep_(spin_before_sleep) {}

int EventLoop::Wait(std::vector<pollfd>& entries, int wait_ms) {
  int max_fd = -1;
  for (const pollfd& entry : entries) max_fd = std::max(max_fd, entry.fd);
  const std::size_t size = std::max(watched_.size(), static_cast<std::size_t>(max_fd + 1));
  watched_.resize(size, 0);
  wanted_.assign(size, 0);
  entry_of_.resize(size);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].revents = 0;
    if (entries[i].fd < 0) continue;
    wanted_[entries[i].fd] = entries[i].events;
    entry_of_[entries[i].fd] = i;
  }
  // A connection that leaves the set has left the epoll set too (Close): once the loop lets go
  // of it, a job may close its descriptor and the number may name another file.
  for (std::size_t fd = 0; fd < size; ++fd) {
    if (wanted_[fd] == watched_[fd]) continue;
    epoll_event event{};
    event.events = static_cast<std::uint32_t>(wanted_[fd]);
    event.data.fd = static_cast<int>(fd);
    const int op = wanted_[fd] == 0    ? EPOLL_CTL_DEL
                   : watched_[fd] == 0 ? EPOLL_CTL_ADD
                                       : EPOLL_CTL_MOD;
    // A registration that fails (out of memory) is tried again before the next wait.
    const bool done = ::epoll_ctl(epoll_.get(), op, static_cast<int>(fd), &event) == 0;
    if (done || op == EPOLL_CTL_DEL) watched_[fd] = wanted_[fd];
  }
  ready_.resize(entries.size());
  // Unlike poll, epoll_wait fails with EINTR when the process is stopped and continued (job
  // control, a tracer), with no signal handled: the wait goes on for the time that is left.
  const std::optional<Clock::time_point> until =
      wait_ms < 0 ? std::nullopt : std::optional(Clock::now() + std::chrono::milliseconds(wait_ms));
  const int capacity = static_cast<int>(ready_.size());
  int count = 0;
  // A client that waits for each answer sends its next request some microseconds after the
  // answer left: looking for it that long costs less than a sleep and a wake-up.
  if (wait_ms != 0 && spin_before_sleep_.count() > 0) {
    const Clock::time_point spin_until = Clock::now() + spin_before_sleep_;
    while ((count = ::epoll_wait(epoll_.get(), ready_.data(), capacity, 0)) == 0 &&
           Clock::now() < spin_until) {
    }
    if (count < 0 && errno == EINTR) count = 0;
  }
  if (count == 0) {
    while ((count = ::epoll_wait(epoll_.get(), ready_.data(), capacity, wait_ms)) < 0 &&
           errno == EINTR) {
      if (until) {
        wait_ms = static_cast<int>(std::max<Clock::rep>(
            0, std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count()));
      }
    }
  }
  if (count <= 0) return count;
  for (int i = 0; i < count; ++i) {
    entries[entry_of_[ready_[i].data.fd]].revents = static_cast<short>(ready_[i].events);
  }
  return count;
}

void EventLoop::Unwatch(int fd) {
  if (static_cast<std::size_t>(fd) >= watched_.size() || watched_[fd] == 0) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watched_[fd] = 0;
}

}  // namespace kv
