// One accepted client connection, shared by the connection loop and the jobs that answer its
// requests.
//
// The connection owns its descriptor and closes it exactly once, when the last holder lets go:
// the loop drops its hold when the connection leaves the poll set, and every queued or running
// job holds it too. So a late response can never reach a newer connection that was given the
// same descriptor number.
//
// Requests of one connection are answered in the order they arrived: at most one job of a
// connection is queued or running; it answers what is waiting and queues the next job when
// more has arrived.
#ifndef KV_SERVER_CONNECTION_H_
#define KV_SERVER_CONNECTION_H_

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "cache/cache.h"
#include "message/message.h"
#include "pool/thread_pool.h"
#include "server/waker.h"
#include "store/file.h"

namespace kv {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `pool`, `cache` and `waker` must outlive every job of the connection. More than
  // `max_waiting` waiting requests make the connection backlogged.
  Connection(UniqueFd fd, ThreadPool& pool, Cache& cache, Waker& waker, std::size_t max_waiting);

  int fd() const { return fd_.get(); }

  // The bytes received so far are cut into requests here. Loop thread only.
  MessageFramer& framer() { return framer_; }

  // Loop thread: takes every complete request from the framer and starts answering them.
  void TakeRequests();

  // True while more requests wait than the connection may hold; the loop then stops reading
  // it, and a job wakes the loop once it has caught up.
  bool backlogged() const;

  // Loop thread: the connection has left the poll set. Requests already received are still
  // answered unless `drop_waiting`.
  void Detach(bool drop_waiting);

  // The error of a failed send, once: a later call gives nothing.
  std::optional<int> TakeSendFailure();

 private:
  // Job body: answers every request waiting when it starts, in order, with as few sends as
  // their size allows; then queues the next job if more arrived meanwhile.
  void AnswerWaiting();
  // Queues AnswerWaiting on the pool; false if the pool takes no more jobs.
  bool QueueJob();
  // Drops every waiting request. REQUIRES: mutex_ is held.
  void DropWaiting();

  const UniqueFd fd_;
  ThreadPool& pool_;
  Cache& cache_;
  Waker& waker_;
  const std::size_t max_waiting_;
  MessageFramer framer_;  // loop thread only

  mutable std::mutex mutex_;
  std::deque<Frame> waiting_;  // guarded by mutex_
  // waiting_.size() as last set under mutex_, read by the loop on every pass without the lock.
  std::atomic<std::size_t> waiting_count_ = 0;
  bool job_queued_ = false;        // guarded by mutex_; a job is queued or running
  bool detached_ = false;          // guarded by mutex_
  std::optional<int> send_error_;  // guarded by mutex_; not yet taken by the loop
};

}  // namespace kv

#endif  // KV_SERVER_CONNECTION_H_
