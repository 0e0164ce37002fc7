// The directory watch, over inotify.
#include "base/change_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

namespace kv {
namespace {

// What changes the thing a name stands for, or its directory.
constexpr std::uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The longest event a read can give.
constexpr std::size_t kLongestEvent = sizeof(inotify_event) + NAME_MAX + 1;

}  // namespace

std::unique_ptr<ChangeWatch> ChangeWatch::Open(const Directory& dir, std::size_t groups,
                                                     GroupOf group_of) {
  const int dir_fd = dir.held() ? dir.fd() : -1;
  if (dir_fd < 0) {
    errno = ENOENT;
    return nullptr;
  }
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.valid()) return nullptr;
  // The held directory itself, whatever its path names now.
  const std::string held = "/proc/self/fd/" + std::to_string(dir_fd);
  if (::inotify_add_watch(inotify.get(), held.c_str(), kEvents) < 0) return nullptr;
  return std::make_unique<ChangeWatch>(Key(), std::move(inotify), groups, std::move(group_of));
}

ChangeWatch::ChangeWatch(Key /*made by Open*/, UniqueFd inotify, std::size_t groups, GroupOf group_of)
    : inotify_(std::move(inotify)), group_of_(std::move(group_of)), changed_at_(groups) {}

std::uint64_t ChangeWatch::Poll() {
  const MutexLock lock(mutex_);
  const std::uint64_t next = epoch_.load(std::memory_order_relaxed) + 1;
  bool counted = false;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;
    if (got <= 0) {
      lost_.store(true, std::memory_order_release);
      break;
    }
    // A read takes every event queued when it began, as far as they fit: one that left room
    // for the longest took them all.
    const bool all_read = sizeof buffer - static_cast<std::size_t>(got) >= kLongestEvent;
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      // The directory removed (or its file system unmounted), and the watch with it.
      if ((event.mask & (IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0) {
        lost_.store(true, std::memory_order_release);
        continue;
      }
      std::optional<std::size_t> group;
      // A change of the directory itself, or events lost: every group may have changed.
      const bool all = (event.mask & IN_Q_OVERFLOW) != 0 || event.len == 0;
      if (!all) {
        group = group_of_(std::string_view(name, ::strnlen(name, event.len)));
        if (!group || *group >= changed_at_.size()) continue;
      }
      if (all) {
        all_changed_at_.store(next, std::memory_order_release);
      } else {
        changed_at_[*group].store(next, std::memory_order_release);
      }
      counted = true;
    }
    if (all_read) break;
  }
  if (counted) epoch_.store(next, std::memory_order_release);
  return epoch_.load(std::memory_order_relaxed);
}

bool ChangeWatch::Unchanged(std::size_t group, std::uint64_t epoch) const {
  if (epoch == 0 || lost_.load(std::memory_order_acquire)) return false;
  return changed_at_[group].load(std::memory_order_acquire) <= epoch &&
         all_changed_at_.load(std::memory_order_acquire) <= epoch;
}

}  // namespace kv
