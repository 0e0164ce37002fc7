// What wakes the connection loop from its wait: a descriptor that worker threads make readable
// (Waker), and one that the stop signals make readable (StopSignals).
#ifndef KV_SERVER_WAKER_H_
#define KV_SERVER_WAKER_H_

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "base/file.h"

namespace kv {

// Thread-safe.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), error_(fd_.valid() ? 0 : errno) {}

  // False if no descriptor could be had; error() then tells why.
  bool valid() const { return fd_.valid(); }
  int error() const { return error_; }
  int fd() const { return fd_.get(); }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
  }

  // Makes the descriptor unreadable until the next Wake.
  void Drain() {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &count, sizeof count);
  }

 private:
  UniqueFd fd_;
  int error_;
};

// SIGINT, SIGTERM and SIGHUP, the signals that stop the server, are taken from a descriptor
// instead of by a handler, so that the loop learns of them in its wait like of any other event
// and no code runs at a signal's arrival.

// The stop signals: SIGINT, SIGTERM, and SIGHUP unless the process was started with SIGHUP
// ignored (as nohup starts it), so that a hang-up then leaves the server running.
inline sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  struct sigaction hangup {};
  if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) {
    sigaddset(&set, SIGHUP);
  }
  return set;
}

// Gives SIGINT and SIGTERM their default action (an inherited "ignore" would discard them
// before they could be read) and blocks the stop signals on the calling thread; 0, or the
// error. Call it before any other thread of the process starts: threads inherit the mask, so
// the signals then stay pending for the process, whenever they come, until a StopSignals reads
// them.
inline int BlockStopSignals() {
  const sigset_t set = StopSignalSet();
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  return ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A descriptor that is readable while a stop signal is pending. Requires BlockStopSignals
// first. Not thread-safe; Take belongs to the thread that called BlockStopSignals, and the
// destructor leaves the signal mask as it is.
class StopSignals {
 public:
  StopSignals() : set_(StopSignalSet()) {
    fd_.reset(::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC));
    error_ = fd_.valid() ? 0 : errno;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False if no descriptor could be had; error() then tells why.
  bool valid() const { return fd_.valid(); }
  int error() const { return error_; }
  int fd() const { return fd_.get(); }

  // Takes one pending signal and returns its number, or nothing if none is pending. Once one is
  // taken, the stop signals are unblocked on this thread: a further one ends the process at
  // once, killed by that signal (the other threads keep them blocked, so the kernel delivers
  // them here).
  std::optional<int> Take() {
    signalfd_siginfo info;
    if (::read(fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
      return std::nullopt;
    }
    ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
    return static_cast<int>(info.ssi_signo);
  }

 private:
  sigset_t set_;
  UniqueFd fd_;
  int error_ = 0;
};

}  // namespace kv

#endif  // KV_SERVER_WAKER_H_
