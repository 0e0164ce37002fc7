// The worker pool: its workers' loop, the queue and the stop protocol.
#include "pool/thread_pool.h"

#include <new>
#include <system_error>
#include <utility>

#include "base/cpu.h"

namespace kv {
namespace {

constexpr std::size_t kDefaultWorkers = 2;

std::size_t WorkerCount(std::size_t requested) {
  return requested == 0 ? kDefaultWorkers : requested;
}

}  // namespace

ThreadPool::ThreadPool(std::size_t workers) : thread_count_(WorkerCount(workers)) {
  started_ = StartWorkers(WorkerCount(workers));
}

ThreadPool::~ThreadPool() { tpool_destroy(); }

bool ThreadPool::StartWorkers(std::size_t workers) {
  std::vector<std::thread> threads;
  bool all_started = true;
  try {
    threads.reserve(workers);
    while (threads.size() < workers) threads.emplace_back(&ThreadPool::tpool_worker, this);
  } catch (const std::system_error&) {
    all_started = false;
  } catch (const std::bad_alloc&) {
    all_started = false;
  }
  {
    const MutexLock lock(mutex_);
    // The workers that never started will never lower the count as they exit.
    thread_count_ -= workers - threads.size();
    threads_ = std::move(threads);
  }
  if (!all_started) tpool_destroy();
  return all_started;
}

bool ThreadPool::tpool_add_work(Job job) {
  if (!job) return false;
  // A refused `job` is destroyed on return, after the lock is released.
  const MutexLock lock(mutex_);
  if (stopping_) return false;
  try {
    queue_.push_back(std::move(job));
  } catch (const std::bad_alloc&) {
    return false;
  }
  queued_count_.store(queue_.size(), std::memory_order_release);
  // Every worker that is not waiting takes a job before it waits again, so waking one worker
  // per queued job leaves no job queued while a worker sleeps. The worker looking for work
  // takes the first job; once it has stopped looking, it tests the queue under the lock
  // before it sleeps.
  if (!looking_.load(std::memory_order_acquire) || queue_.size() > 1) {
    work_available_.NotifyOne();
  }
  return true;
}

void ThreadPool::tpool_wait() {
  const MutexLock lock(mutex_);
  while (!(stopping_ ? thread_count_ == 0 : busy_count_ == 0)) all_idle_.Wait(mutex_);
}

void ThreadPool::tpool_destroy() {
  std::deque<Job> discarded;
  std::vector<std::thread> threads;
  {
    const MutexLock lock(mutex_);
    discarded.swap(queue_);
    queued_count_.store(0, std::memory_order_release);
    threads.swap(threads_);
    stopping_ = true;
    work_available_.NotifyAll();
  }
  // Destroyed outside the lock: a job's captures may run code of their own as they go.
  discarded.clear();
  tpool_wait();
  for (std::thread& thread : threads) thread.join();
}

std::size_t ThreadPool::thread_count() const {
  const MutexLock lock(mutex_);
  return thread_count_;
}

std::size_t ThreadPool::busy_count() const {
  const MutexLock lock(mutex_);
  return busy_count_;
}

std::size_t ThreadPool::queued() const {
  const MutexLock lock(mutex_);
  return queue_.size();
}

ThreadPool::Job ThreadPool::tpool_work_get() {
  if (queue_.empty()) return nullptr;
  Job job = std::move(queue_.front());
  queue_.pop_front();
  queued_count_.store(queue_.size(), std::memory_order_release);
  return job;
}

void ThreadPool::LookForWork() {
  // The clock is read once per kSpinsPerClockRead pauses (some microseconds), not per pause:
  // reading it on every pass cost more than the look itself.
  constexpr int kSpinsPerClockRead = 64;
  const auto until = std::chrono::steady_clock::now() + kLookForWork;
  for (;;) {
    for (int i = 0; i < kSpinsPerClockRead; ++i) {
      if (queued_count_.load(std::memory_order_acquire) != 0) {
        looking_.store(false, std::memory_order_release);
        return;
      }
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) break;
  }
  looking_.store(false, std::memory_order_release);
}

void ThreadPool::tpool_worker() {
  UniqueLock lock(mutex_);
  while (!stopping_) {
    // One wait per pass, and the queue is not tested again after it: a worker that wakes to
    // an empty queue (spuriously, because the pool is stopping, or after another worker took
    // the job) makes an empty pass and waits again in the next one.
    if (queue_.empty() && !looking_.load(std::memory_order_relaxed)) {
      looking_.store(true, std::memory_order_release);
      lock.unlock();
      LookForWork();
      lock.lock();
    }
    if (queue_.empty() && !stopping_) work_available_.Wait(mutex_);
    Job job = tpool_work_get();
    ++busy_count_;
    lock.unlock();
    if (job) {
      try {
        job();
      } catch (...) {
        // Jobs of this system do not throw; one that does is dropped so that the worker and
        // busy_count_ stay intact.
      }
      job = nullptr;  // its captures are released before the pass ends
    }
    lock.lock();
    --busy_count_;
    // NotifyAll: every caller of tpool_wait re-tests its condition, so none is left behind.
    if (!stopping_ && busy_count_ == 0 && queue_.empty()) all_idle_.NotifyAll();
  }
  --thread_count_;
  all_idle_.NotifyAll();
}

std::unique_ptr<ThreadPool> tpool_create(std::size_t workers) {
  std::unique_ptr<ThreadPool> pool;
  try {
    pool = std::make_unique<ThreadPool>(workers);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!pool->started_) return nullptr;
  return pool;
}

}  // namespace kv
