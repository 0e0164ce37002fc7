// The project's lock types with the annotations of base/thread_annotations.h, so that clang's
// thread-safety analysis can check every GUARDED_BY and REQUIRES: Mutex (a std::mutex),
// MutexLock (held for a scope, like std::lock_guard), UniqueLock (held for a scope, but may be
// let go and taken again inside it) and CondVar (a std::condition_variable that waits on a
// Mutex). Each costs what the standard type inside it costs; nothing is added on the way.
#ifndef KV_BASE_MUTEX_H_
#define KV_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace kv {

// A std::mutex the analysis knows as a lock. Meets the standard Lockable requirements.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `lock` (a Mutex, or any annotated Lockable such as the store's SetLock) from
// construction to destruction.
template <typename Lock>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Lock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~MutexLock() RELEASE() { lock_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Lock& lock_;
};

// Holds `mutex` from construction until unlock() or destruction; lock() takes it again.
// REQUIRES: unlock() only while held, lock() only while not.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~UniqueLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// A std::condition_variable whose waits take the Mutex they release, so that the analysis
// checks it is held. As with the standard type, a wait may end without a notification: wait
// in a loop that tests the condition.
class CondVar {
 public:
  // Releases `mutex`, waits for a notification, and returns with `mutex` held again.
  void Wait(Mutex& mutex) REQUIRES(mutex) {
    Adopted lock(mutex);
    cv_.wait(lock.get());
  }

  // Like Wait, but returns by `deadline` at the latest (std::cv_status::timeout if it passed).
  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    Adopted lock(mutex);
    return cv_.wait_until(lock.get(), deadline);
  }

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  // The std::unique_lock a wait needs, over the caller's mutex and without taking it from the
  // caller: however the wait ends, the caller holds the mutex before and after.
  class Adopted {
   public:
    explicit Adopted(Mutex& mutex) : lock_(mutex.mutex_, std::adopt_lock) {}
    ~Adopted() { lock_.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;

    std::unique_lock<std::mutex>& get() { return lock_; }

   private:
    std::unique_lock<std::mutex> lock_;
  };

  std::condition_variable cv_;
};

}  // namespace kv

#endif  // KV_BASE_MUTEX_H_
