// Faults the thread-safety analysis must reject, one per KV_FAULT_* macro; compiled only by the
// KV_THREAD_SAFETY build (base/CMakeLists.txt), never linked. Without any, the file must
// compile: so a case fails for its fault, not for a slip in this file. Should a case compile, the
// annotations have come apart from the compiler (the macros expanding to nothing, say), and
// the check of every other file would pass without checking anything.
#include "base/mutex.h"

namespace kv {

class Counter {
 public:
  void Add() EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    AddLocked();
  }

  void AddLocked() REQUIRES(mutex_) { ++count_; }

  void Fault() {
#if defined(KV_FAULT_UNLOCKED_READ)
    if (count_ == 0) return;
#elif defined(KV_FAULT_UNLOCKED_CALL)
    AddLocked();
#elif defined(KV_FAULT_WAIT_UNLOCKED)
    changed_.Wait(mutex_);
#elif defined(KV_FAULT_USE_AFTER_UNLOCK)
    UniqueLock lock(mutex_);
    lock.unlock();
    ++count_;
#elif defined(KV_FAULT_EXCLUDED_HELD)
    const MutexLock lock(mutex_);
    Add();
#else
    const MutexLock lock(mutex_);
    while (count_ == 0) changed_.Wait(mutex_);
#endif
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  int count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kv
