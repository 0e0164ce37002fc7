// A watch on the names of a held directory (base/directory.h): it says whether anything may
// have changed what a name of a group stands for since a moment, so that a look at a file that
// nothing has touched since the last one can be left out.
//
// It is an inotify watch, read when asked (Poll): the kernel queues the event of a change to a
// name of the directory (a write, a truncation, a change of mode or owner, a creation, a
// removal, a rename to or from it) before the call that made it returns, so a Poll that begins
// after such a call has returned sees it. Each name belongs to a group of the owner's choosing,
// or to none (its changes do not count); a change of the directory itself (its mode, its
// removal or move) and a lost event (the queue overflowed) count for every group. A file can
// be watched as well, wherever its names are (WatchFile): a change made through another hard
// link of it then counts for its group too. A change that the kernel does not tell of is not
// seen: one made through a shared mapping, on another machine (a network file system), or a
// read-only remount. The owner keeps the checks that catch those where they matter.
//
// Moments are epochs: Poll returns the epoch that its events brought the watch to. A look
// taken after a Poll that returned E holds for as long as Unchanged(group, E) is true.
//
// Thread-safe: Poll serializes the reading of events under the watch's mutex, and Unchanged
// reads what the Polls that returned before it recorded.
#ifndef KV_BASE_CHANGE_WATCH_H_
#define KV_BASE_CHANGE_WATCH_H_

#include <sys/inotify.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/directory.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kv {

class ChangeWatch {
 public:
  // The group of a name, or nullopt for a name whose changes do not count. Called under the
  // watch's mutex; must take no lock the watch's callers may hold while they poll.
  using GroupOf = std::function<std::optional<std::size_t>(std::string_view name)>;

  // Watches `dir` for names of `groups` groups, 0 to groups - 1. Null, with errno set, if the
  // directory is not held yet (ENOENT; nothing is opened here) or the system gives no watch
  // (inotify missing, or the limit of watches or instances reached): the owner then looks
  // every time.
  static std::unique_ptr<ChangeWatch> Open(const Directory& dir, std::size_t groups,
                                           GroupOf group_of);

  // Made by Open only.
  struct Key {
   private:
    Key() = default;
    friend class ChangeWatch;
  };
  ChangeWatch(Key, UniqueFd inotify, int directory_watch, std::size_t groups, GroupOf group_of);
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Reads the events queued so far and returns the epoch they bring the watch to (one more
  // than the last, if any event counted; 1 before any).
  std::uint64_t Poll() EXCLUDES(mutex_);

  // True if no change of a name of `group` has been read since the Poll that returned
  // `epoch`. Always false for epoch 0 (no look), and once the watch is lost (the directory
  // removed or its file system unmounted, or a read of the events failed).
  bool Unchanged(std::size_t group, std::uint64_t epoch) const;

  // Watches the file open at `fd` as part of `group`, until the system drops the file (its
  // last name and descriptor gone), and returns the watch's descriptor. If the system gives
  // no more watches, `group` is never Unchanged from then on (nullopt). Thread-safe.
  std::optional<int> WatchFile(std::size_t group, int fd) EXCLUDES(mutex_);
  // Whether the file watch `watch` still stands, as far as the events read so far tell.
  bool Watches(int watch) const EXCLUDES(mutex_);

 private:
  // The group an event counts for, or nullopt for none; `all` is set for every group.
  // REQUIRES: mutex_ held.
  std::optional<std::size_t> GroupOfEvent(const inotify_event& event, const char* name, bool& all)
      REQUIRES(mutex_);

  const UniqueFd inotify_;
  const int directory_watch_;  // the watch descriptor of the directory
  const GroupOf group_of_;
  mutable Mutex mutex_;
  // The watch descriptors of files (WatchFile), and their groups.
  std::unordered_map<int, std::size_t> file_groups_ GUARDED_BY(mutex_);
  // Groups with a file the system gave no watch for.
  std::vector<std::atomic<bool>> unwatched_;
  std::atomic<std::uint64_t> epoch_{1};
  // The epoch at which a change of each group, and of every group, was last read.
  std::vector<std::atomic<std::uint64_t>> changed_at_;
  std::atomic<std::uint64_t> all_changed_at_{0};
  std::atomic<bool> lost_{false};
};

}  // namespace kv

#endif  // KV_BASE_CHANGE_WATCH_H_
