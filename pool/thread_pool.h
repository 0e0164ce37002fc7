// The worker pool: a fixed set of threads that take queued jobs in the order they were queued
// and run them. The server runs every request as one job on it.
//
// Lifecycle: the pool is running from construction until tpool_destroy() begins, and stopping
// from then on. A stopping pool refuses new jobs and discards the queued ones without running
// them; a job that is already running is never interrupted. No worker thread outlives
// tpool_destroy(), which the destructor calls if nobody did.
//
// Thread safety: every member may be called from any thread, with one exception: a job must not
// call tpool_wait() or tpool_destroy() of the pool that runs it, since both would wait for that
// job to end.
#ifndef KV_POOL_THREAD_POOL_H_
#define KV_POOL_THREAD_POOL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "pool/job.h"

namespace kv {

class ThreadPool {
 public:
  // How long an idle worker looks for a job before it sleeps.
  static constexpr std::chrono::microseconds kLookForWork{300};

  // Runs once, on one worker, with no pool lock held. An exception that escapes it is caught
  // and dropped by the worker, which goes on with the next job. Queuing a small one (the
  // server's are) allocates nothing but the queue's room.
  using Job = kv::Job;

  // Starts `workers` threads (0 means 2); thread_count() is that number from the start, before
  // any of them has run. If a thread cannot be started, the ones already started are stopped and
  // joined, and the pool is left stopped (thread_count() 0, every tpool_add_work false). Use
  // tpool_create instead to learn of a failure.
  explicit ThreadPool(std::size_t workers);
  // Calls tpool_destroy() if it has not been called yet.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `job` at the back and wakes an idle worker, unless a worker that is looking for work
  // will take it (see tpool_worker). Returns false, with nothing queued and
  // nobody woken, for an empty job, once the pool is stopping, or if memory runs out.
  bool tpool_add_work(Job job) EXCLUDES(mutex_);

  // While the pool runs: returns once no worker is inside a pass, that is, taking or running a
  // job. On an idle pool that is at once, even with jobs queued but not yet taken; a call made
  // while a job runs returns after that job and every job queued behind it have returned and
  // been destroyed. While the pool is stopping: returns once every worker has exited.
  void tpool_wait() EXCLUDES(mutex_);

  // Discards the queued jobs without running them, destroying their Job objects before it waits
  // for anything (so a Job's destructor may be what lets a running job end); lets running jobs
  // finish; returns after every worker thread has exited and been joined. Idempotent.
  void tpool_destroy() EXCLUDES(mutex_);

  // Observers, for tests: snapshots taken under the pool's mutex.
  std::size_t thread_count() const EXCLUDES(mutex_);  // workers that have not exited
  std::size_t busy_count() const EXCLUDES(mutex_);    // workers inside a pass
  std::size_t queued() const EXCLUDES(mutex_);        // jobs queued and not yet taken

 private:
  friend std::unique_ptr<ThreadPool> tpool_create(std::size_t workers);

  // Starts `workers` threads running tpool_worker. Returns false if one could not be started;
  // the pool is then destroyed.
  bool StartWorkers(std::size_t workers) EXCLUDES(mutex_);

  // Body of every worker thread: one pass per job taken (or per wake-up that finds none), until
  // the pool is stopping. Before it sleeps, one idle worker at a time looks for a job for up to
  // kLookForWork without the lock: a job queued meanwhile is taken at once, without waking a
  // sleeping thread, which would cost more than the job itself when requests come one by one.
  void tpool_worker() EXCLUDES(mutex_);
  // Spins until a job is queued or kLookForWork has passed.
  void LookForWork() EXCLUDES(mutex_);

  // Takes the job at the head of the queue; an empty Job if the queue is empty.
  Job tpool_work_get() REQUIRES(mutex_);

  mutable Mutex mutex_;
  // Idle workers wait here for a job to be queued or for the pool to stop.
  CondVar work_available_;
  // tpool_wait waits here. Notified when a pass ends with the running pool idle (no worker busy,
  // queue empty) and whenever a worker exits.
  CondVar all_idle_;

  std::deque<Job> queue_ GUARDED_BY(mutex_);  // never holds an empty Job
  // queue_.size(), written under mutex_; read without it by the worker that looks for work.
  std::atomic<std::size_t> queued_count_ = 0;
  // A worker is looking for work: written under mutex_ when set, without it when cleared.
  std::atomic<bool> looking_ = false;
  std::size_t busy_count_ GUARDED_BY(mutex_) = 0;
  std::size_t thread_count_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;             // never cleared once set
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);  // handed to the first tpool_destroy

  bool started_ = false;  // set by the constructor, read only by tpool_create
};

// Creates a pool of `workers` threads (0 means 2). Returns nullptr if a thread cannot be
// started; the threads already started are then stopped and joined first.
std::unique_ptr<ThreadPool> tpool_create(std::size_t workers);

}  // namespace kv

#endif  // KV_POOL_THREAD_POOL_H_
