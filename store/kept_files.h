// The record store's budget of open record files: the descriptors kept open between
// operations when there are more sets than the budget allows, closed least recently used
// first.
#ifndef KV_STORE_KEPT_FILES_H_
#define KV_STORE_KEPT_FILES_H_

#include <cstddef>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kv {

// The record files kept open between operations when there are more sets than the budget of
// open files: at most `capacity`, and beyond that the file of the set used least recently is
// closed. A descriptor held here belongs to a set on which no operation runs: an operation
// takes its set's descriptor out when it starts (Take) and gives it back when it ends (Keep),
// so closing one to make room never touches a descriptor in use, and needs no set lock.
// Thread-safe: a mutex of its own guards everything, held for a few steps of O(1) only and
// never while a descriptor is closed; no other lock is taken under it.
class KeptFiles {
 public:
  KeptFiles(int sets, std::size_t capacity) : nodes_(sets), capacity_(capacity) {}

  // The memory a KeptFiles of `sets` sets allocates when it is made.
  static std::size_t FixedBytes(int sets) { return static_cast<std::size_t>(sets) * sizeof(Node); }

  // The descriptor kept for `set`, if any, which is no longer counted.
  UniqueFd Take(int set) EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    Node& node = nodes_[set];
    if (!node.fd.valid()) return {};
    Unlink(set);
    return std::move(node.fd);
  }

  // Keeps `fd` (if valid) as the descriptor of `set`, used most recently, and closes the one
  // used least recently if that makes more than `capacity`. REQUIRES: nothing is kept for
  // `set` (its operation took it out first).
  void Keep(int set, UniqueFd fd) EXCLUDES(mutex_) {
    if (!fd.valid()) return;
    UniqueFd closed;  // closes on return, once the lock is released
    const MutexLock lock(mutex_);
    if (capacity_ == 0) {
      closed = std::move(fd);
      return;
    }
    if (count_ == capacity_) {
      const int oldest = oldest_;
      Unlink(oldest);
      closed = std::move(nodes_[oldest].fd);
    }
    nodes_[set].fd = std::move(fd);
    LinkAsNewest(set);
  }

 private:
  // A set's place in the list from the newest to the oldest; linked while `fd` is valid.
  struct Node {
    UniqueFd fd;
    int newer = -1;
    int older = -1;
  };

  // REQUIRES: `set` is linked.
  void Unlink(int set) REQUIRES(mutex_) {
    Node& node = nodes_[set];
    (node.newer >= 0 ? nodes_[node.newer].older : newest_) = node.older;
    (node.older >= 0 ? nodes_[node.older].newer : oldest_) = node.newer;
    node.newer = node.older = -1;
    --count_;
  }

  // REQUIRES: `set` is not linked.
  void LinkAsNewest(int set) REQUIRES(mutex_) {
    Node& node = nodes_[set];
    node.older = newest_;
    (newest_ >= 0 ? nodes_[newest_].newer : oldest_) = set;
    newest_ = set;
    ++count_;
  }

  Mutex mutex_;
  std::vector<Node> nodes_ GUARDED_BY(mutex_);  // one per set
  int newest_ GUARDED_BY(mutex_) = -1;
  int oldest_ GUARDED_BY(mutex_) = -1;
  std::size_t count_ GUARDED_BY(mutex_) = 0;  // linked nodes
  const std::size_t capacity_;
};

}  // namespace kv

#endif  // KV_STORE_KEPT_FILES_H_
