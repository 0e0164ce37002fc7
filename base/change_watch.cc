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

// What changes a file watched wherever its names are.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF;

// A path that names the file open at `fd` itself, whatever its names are now.
std::string PathOfOpen(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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
  const int directory_watch =
      ::inotify_add_watch(inotify.get(), PathOfOpen(dir_fd).c_str(), kEvents);
  if (directory_watch < 0) return nullptr;
  return std::make_unique<ChangeWatch>(Key(), std::move(inotify), directory_watch, groups,
                                       std::move(group_of));
}

ChangeWatch::ChangeWatch(Key /*made by Open*/, UniqueFd inotify, int directory_watch,
                         std::size_t groups, GroupOf group_of)
    : inotify_(std::move(inotify)),
      directory_watch_(directory_watch),
      group_of_(std::move(group_of)),
      unwatched_(groups),
      changed_at_(groups) {}

std::optional<int> ChangeWatch::WatchFile(std::size_t group, int fd) {
  const std::string open = PathOfOpen(fd);
  const MutexLock lock(mutex_);
  const int watch = ::inotify_add_watch(inotify_.get(), open.c_str(), kFileEvents);
  if (watch < 0) {
    unwatched_[group].store(true, std::memory_order_release);
    return std::nullopt;
  }
  file_groups_[watch] = group;
  return watch;
}

bool ChangeWatch::Watches(int watch) const {
  const MutexLock lock(mutex_);
  return file_groups_.contains(watch);
}

std::optional<std::size_t> ChangeWatch::GroupOfEvent(const inotify_event& event, const char* name,
                                                     bool& all) {
  all = false;
  if ((event.mask & IN_Q_OVERFLOW) != 0) {  // events were lost
    all = true;
    return std::nullopt;
  }
  if (event.wd != directory_watch_) {
    const auto file = file_groups_.find(event.wd);
    if (file == file_groups_.end()) return std::nullopt;
    const std::size_t group = file->second;
    if ((event.mask & IN_IGNORED) != 0) file_groups_.erase(file);  // the file is gone
    return group;
  }
  // The directory removed (or its file system unmounted), and the watch with it.
  if ((event.mask & (IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0) {
    lost_.store(true, std::memory_order_release);
    return std::nullopt;
  }
  // A change of the directory itself: every group may have changed.
  if (event.len == 0) {
    all = true;
    return std::nullopt;
  }
  const std::optional<std::size_t> group =
      group_of_(std::string_view(name, ::strnlen(name, event.len)));
  if (!group || *group >= changed_at_.size()) return std::nullopt;
  return group;
}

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
      bool all = false;
      const std::optional<std::size_t> group = GroupOfEvent(event, name, all);
      if (!group && !all) continue;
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
  if (epoch == 0 || lost_.load(std::memory_order_acquire) ||
      unwatched_[group].load(std::memory_order_acquire)) {
    return false;
  }
  return changed_at_[group].load(std::memory_order_acquire) <= epoch &&
         all_changed_at_.load(std::memory_order_acquire) <= epoch;
}

}  // namespace kv
