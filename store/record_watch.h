// Change notices for the record files of a data directory: which sets' files may have been
// written, truncated, renamed, replaced or removed since the store last asked, by this process
// or any other. With it the store can trust a record file it keeps open without a stat per
// operation: only a set with a notice pays for the stat.
//
// The notices come from inotify: one watch on the data directory (every name in it) and one
// on the file each set has open (writes through other names of the same file). The kernel
// queues a notice before the call that made the change returns, so a change that ended
// before an operation began is always seen by it. A watch that cannot be kept (no inotify, a
// data directory reached through a symbolic link, the directory itself moved or removed, a
// notice queue that overflowed past recovery) makes every set count as changed from then on,
// which only costs the stat.
//
// Thread-safe: every member may be called from any thread.
#ifndef KV_STORE_RECORD_WATCH_H_
#define KV_STORE_RECORD_WATCH_H_

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/file.h"

namespace kv {

class RecordWatch {
 public:
  // Watches `dir` for the files "<file_prefix><n>.csv", n < sets. REQUIRES: sets >= 1.
  RecordWatch(const std::string& dir, std::string_view file_prefix, int sets);

  // False if nothing is watched: every set then counts as changed.
  bool valid() const;

  // Also watches the file that `path` names now as the record file of `set`, so that writes
  // through any of its names are seen. Call after opening it.
  void WatchFile(int set, const std::string& path);

  // Whether the file of `set` may have changed since the last call for `set` (true on the
  // first call); the notice is taken, so the next call says whether anything happened since.
  bool TakeChange(int set);

 private:
  // Reads every queued notice and marks the sets they name. REQUIRES: mutex_ is held.
  void Collect();
  void MarkAll();  // REQUIRES: mutex_ is held.
  // The set of a file name in the directory; -1 for any other name.
  int SetOfName(std::string_view name) const;

  const std::string file_prefix_;
  const int sets_;
  mutable std::mutex mutex_;
  UniqueFd inotify_;          // guarded by mutex_; closed once the watch breaks
  int directory_watch_ = -1;  // guarded by mutex_
  // guarded by mutex_; file watch -> the sets whose file it is
  std::unordered_map<int, std::vector<int>> file_sets_;
  std::vector<char> changed_;  // guarded by mutex_; per set, a notice not yet taken
  std::vector<char> buffer_;   // guarded by mutex_; notices as read
};

}  // namespace kv

#endif  // KV_STORE_RECORD_WATCH_H_
