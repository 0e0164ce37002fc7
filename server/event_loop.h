// The wait under the connection loop: poll's interface kept over an epoll instance, so that a
// wait costs nothing per idle descriptor, with a short spin before it sleeps. It decides
// nothing: which descriptors are watched for what, and what is done with their events, is the
// connection loop's (connection_loop.h).
#ifndef KV_SERVER_EVENT_LOOP_H_
#define KV_SERVER_EVENT_LOOP_H_

#include <poll.h>
#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "base/file.h"

namespace kv {

// Not thread-safe: one thread waits.
class EventLoop {
 public:
  // How long a wait looks for events before it sleeps, unless given: kSpinBeforeSleep on a
  // machine of kSpinCores cores or more, where the loop, a worker and the clients each have a
  // core; none on smaller ones.
  static constexpr std::chrono::microseconds kSpinBeforeSleep{50};
  static constexpr unsigned kSpinCores = 4;
  static std::chrono::microseconds DefaultSpin();

  explicit EventLoop(std::chrono::microseconds spin_before_sleep = DefaultSpin());

  // 0 once the epoll instance is made, else the error that kept it from being made; the loop
  // must then not wait.
  int setup_error() const { return epoll_.valid() ? 0 : epoll_error_; }

  // Waits like poll on `entries` (a negative descriptor is left out) and sets their revents;
  // the number of entries with events, or -1 with errno set; `wait_ms` < 0 waits without end.
  // The epoll set changes only where an entry's interest changed since the last wait, and a
  // descriptor that left `entries` leaves the set (its number may name another file once
  // its owner closes it). Unlike poll, epoll_wait fails with EINTR when the process is
  // stopped and continued; the wait then goes on for the time that is left.
  int Wait(std::vector<pollfd>& entries, int wait_ms);

  // Takes `fd` out of the epoll set at once, if it is in it: before its owner may close it.
  void Unwatch(int fd);

 private:
  using Clock = std::chrono::steady_clock;

  UniqueFd epoll_;
  int epoll_error_ = 0;
  const std::chrono::microseconds spin_before_sleep_;
  // By descriptor: the events it is in the epoll set for, 0 if it is not in it.
  std::vector<short> watched_;
  std::vector<short> wanted_;          // by descriptor, for the current wait
  std::vector<std::size_t> entry_of_;  // by descriptor: its entry in the current wait
  std::vector<epoll_event> ready_;
};

}  // namespace kv

#endif  // KV_SERVER_EVENT_LOOP_H_
