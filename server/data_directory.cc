// Taking the data directory, at start-up or once it appears, and watching its path.
#include "server/data_directory.h"

#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "store/leftovers.h"
#include "store/recovery.h"

namespace kv {
namespace {

// Takes the exclusive flock of the open directory `fd` without waiting: 0, or the errno.
int Lock(int fd) {
  // A signal can interrupt flock even with LOCK_NB, so EINTR means try again and not that the lock
  // is taken.
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result < 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

}  // namespace

DirectoryHold HoldDataDirectory(Directory& dir) {
  // The gate goes in before the first fd() call, so the errno read below can be the lock's as well
  // as the open's: EWOULDBLOCK is what flock gives under LOCK_NB when the lock is held elsewhere.
  dir.SetGate([](const Directory& opened) { return Lock(opened.fd()); });
  if (dir.fd() >= 0) return DirectoryHold::kHeld;
  if (errno == ENOENT || errno == ENOTDIR) return DirectoryHold::kMissing;
  return errno == EWOULDBLOCK ? DirectoryHold::kInUse : DirectoryHold::kFailed;
}

void HoldWhenItAppears(Directory& dir) {
  // What was said already, so that an operation tried again says nothing new.
  auto said_refusal = std::make_shared<bool>(false);
  // The gate outlives this call, so the flag is shared by pointer and keeps its value from one
  // attempt to the next.
  dir.SetGate([said_refusal](const Directory& opened) {
    const std::string& path = opened.path();
    auto refuse = [&](int error, const std::string& why) {
      // exchange sets the flag and gives its old value: the first refusal is printed, and later
      // ones only return their error, even if the reason has changed.
      if (!std::exchange(*said_refusal, true)) {
        std::fprintf(stderr, "Data directory %s appeared, but %s: records cannot be stored\n",
                     path.c_str(), why.c_str());
        std::fflush(stderr);
      }
      return error;
    };
    // The lock comes before the replay, so a journal that another server is using is not touched.
    if (const int error = Lock(opened.fd()); error != 0) {
      return refuse(error, error == EWOULDBLOCK ? "another server uses it"
                                                : std::string("its lock cannot be had (") +
                                                      std::strerror(error) + ")");
    }
    const RecoveryReport recovered = ReplayJournal(opened);
    for (const std::string& dropped : recovered.dropped) {
      std::fprintf(stderr, "Journal: %s\n", dropped.c_str());
    }
    if (!recovered.ok) return refuse(EIO, "its journal cannot be replayed: " + recovered.error);
    if (!recovered.unplaced.empty()) {
      return refuse(ENOSPC, "its journal's writes do not fit in its record files: " +
                                recovered.unplaced_error);
    }
    // Reached only after a complete replay: each refusal above returns first and leaves these
    // files alone.
    for (const std::string& line : LeftoverLines(path, RemoveLeftovers(opened))) {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    // The temporary string behind c_str() lives until the whole call ends. With segments 2 and
    // writes 5 the line ends in ", its journal replayed (5 writes)".
    std::fprintf(
        stderr, "Data directory %s appeared: records are stored there from now on%s\n",
        path.c_str(),
        recovered.segments > 0
            ? (", its journal replayed (" + std::to_string(recovered.writes) + " writes)").c_str()
            : "");
    std::fflush(stderr);
    return 0;
  });
}

// thread_ is the last member declared, so the mutex and stopping_ are ready before Run starts.
DirectoryWatch::DirectoryWatch(Directory dir, std::chrono::milliseconds period)
    : dir_(std::move(dir)), period_(period), thread_([this] { Run(); }) {}

DirectoryWatch::~DirectoryWatch() {
  {
    // Set under the mutex, so Run cannot miss the change between its test of stopping_ and its
    // wait.
    const MutexLock lock(mutex_);
    stopping_ = true;
  }
  stop_changed_.NotifyAll();
  thread_.join();
}

void DirectoryWatch::Run() {
  bool reachable = true;
  for (;;) {
    {
      const MutexLock lock(mutex_);
      // The deadline is fixed once per round, so a spurious wake-up does not lengthen the period.
      const auto until = std::chrono::steady_clock::now() + period_;
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        stop_changed_.WaitUntil(mutex_, until);
      }
      if (stopping_) return;
    }
    const std::optional<bool> now = dir_.ReachableByPath();
    // No answer keeps the last known state. Looks giving true, false, none, false, true print two
    // lines: one at the first false, one at the last true.
    if (!now || *now == reachable) continue;
    reachable = *now;
    if (!reachable) {
      std::fprintf(stderr,
                   "Warning: data directory %s is no longer reachable by its path: records stay "
                   "in the directory this server opened at start-up\n",
                   dir_.path().c_str());
    } else {
      std::fprintf(stderr, "Data directory %s is reachable by its path again\n",
                   dir_.path().c_str());
    }
    std::fflush(stderr);
  }
}

}  // namespace kv
