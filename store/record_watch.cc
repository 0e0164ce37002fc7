// Change notices for the record files, read from inotify.
#include "store/record_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kv {
namespace {

// IN_ONLYDIR with IN_DONT_FOLLOW makes adding the watch fail if the path turned into a symbolic
// link after the lstat check in the constructor.
constexpr std::uint32_t kDirectoryEvents = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                           IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                           IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// IN_DONT_FOLLOW is absent here, so a record file that is a symbolic link is watched at its
// target.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Notices after which the directory watch no longer tells of the directory's names.
constexpr std::uint32_t kDirectoryLost = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

constexpr std::size_t kBufferSize = 64 * 1024;

}  // namespace

RecordWatch::RecordWatch(const std::string& dir, std::string_view file_prefix, int sets)
    : file_prefix_(file_prefix), sets_(sets), changed_(sets, 1), buffer_(kBufferSize) {
  // Through a symbolic link the path could come to name another directory unseen.
  struct stat status {};
  if (::lstat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  // Without IN_NONBLOCK, Collect would block on an empty queue while holding mutex_.
  inotify_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_.valid()) return;
  directory_watch_ = ::inotify_add_watch(inotify_.get(), dir.c_str(), kDirectoryEvents);
  if (directory_watch_ < 0) inotify_.reset();
}

bool RecordWatch::valid() const {
  const std::lock_guard lock(mutex_);
  return inotify_.valid();
}

void RecordWatch::WatchFile(int set, const std::string& path) {
  const std::lock_guard lock(mutex_);
  if (!inotify_.valid()) return;
  const int watch = ::inotify_add_watch(inotify_.get(), path.c_str(), kFileEvents);
  if (watch < 0) {
    // Writes through the file's other names would go unseen.
    MarkAll();
    inotify_.reset();
    return;
  }
  // The kernel returns the same watch for the same inode, so sets whose paths are hard links to
  // one file share an entry, and watching a file again adds nothing.
  std::vector<int>& sets = file_sets_[watch];
  if (std::find(sets.begin(), sets.end(), set) == sets.end()) sets.push_back(set);
}

bool RecordWatch::TakeChange(int set) {
  const std::lock_guard lock(mutex_);
  if (!inotify_.valid()) return true;
  // If this breaks the watch, MarkAll has run before the reset, so the exchange below still
  // answers true.
  Collect();
  return std::exchange(changed_[set], 0) != 0;
}

void RecordWatch::MarkAll() { std::fill(changed_.begin(), changed_.end(), 1); }

void RecordWatch::Collect() {
  while (inotify_.valid()) {
    const ssize_t length = ::read(inotify_.get(), buffer_.data(), buffer_.size());
    if (length < 0 && errno == EINTR) continue;
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Any other failure means notices may be lost, so the watch is given up.
    if (length <= 0) {
      MarkAll();
      inotify_.reset();
      return;
    }
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(length);) {
      inotify_event event;
      // Notices vary in length and their headers may be unaligned in the char buffer, hence the
      // copy.
      std::memcpy(&event, buffer_.data() + at, sizeof event);
      const char* name = buffer_.data() + at + sizeof event;
      at += sizeof event + event.len;

      // Lost notices could concern any set, but the watches remain and reading goes on.
      if (event.mask & IN_Q_OVERFLOW) {
        MarkAll();
      } else if (event.wd == directory_watch_) {
        if (event.mask & kDirectoryLost) {
          MarkAll();
          inotify_.reset();
          return;
        }
        // The name is padded with null bytes. A notice about the directory itself has event.len 0,
        // giving an empty name and -1.
        const int set = SetOfName(std::string_view(name, ::strnlen(name, event.len)));
        if (set >= 0) changed_[set] = 1;
      } else if (const auto found = file_sets_.find(event.wd); found != file_sets_.end()) {
        // A set stays listed under a file it no longer uses, which at worst costs an extra change.
        for (const int set : found->second) changed_[set] = 1;
        // IN_IGNORED is the last notice of a watch the kernel has dropped.
        if (event.mask & IN_IGNORED) file_sets_.erase(found);
      }
    }
  }
}

int RecordWatch::SetOfName(std::string_view name) const {
  constexpr std::string_view kSuffix = ".csv";
  if (!name.starts_with(file_prefix_) || !name.ends_with(kSuffix)) return -1;
  // With prefix "rec_", "rec_12.csv" has 10 characters, and 10 - 4 - 4 leaves the two digits "12".
  const std::string_view digits =
      name.substr(file_prefix_.size(), name.size() - file_prefix_.size() - kSuffix.size());
  // The file of set n is named by n in decimal, without leading zeros.
  if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) return -1;
  // At most nine digits get here, so the value stays within int: "12" goes 0, 1, 12.
  int set = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -1;
    set = set * 10 + (c - '0');
  }
  // Rejecting numbers from sets_ up keeps Collect's index into changed_ in range.
  return set < sets_ ? set : -1;
}

}  // namespace kv
