// One accepted client connection, shared by the connection loop and the jobs that answer its
// requests.
//
// The connection owns its descriptor and closes it exactly once, when the last holder lets go:
// the loop drops its hold when the connection leaves the poll set, and every queued or running
// job holds it too. So a late response can never reach a newer connection that was given the
// same descriptor number.
//
// Requests of one connection are answered in the order they arrived: at most one job of a
// connection is queued or running, and none while answers are unsent; a job answers what is
// waiting and queues the next job when more has arrived.
#ifndef KV_SERVER_CONNECTION_H_
#define KV_SERVER_CONNECTION_H_

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

  // True while answers wait for the peer to make room for them: the loop then waits until the
  // connection is writable instead of reading it, and calls SendUnsent. A job that finds the
  // peer not reading leaves its answers here, wakes the loop and ends, so a client that never
  // reads holds no worker.
  bool sending() const { return sending_.load(std::memory_order_acquire); }

  // Loop thread: sends what the peer has room for without waiting; once everything is out,
  // answering goes on with the requests that wait. The error of a failed send, if it fails.
  std::optional<int> SendUnsent();

  // Loop thread: the peer will send no more. Its requests already received are still
  // answered; true if nothing is left to answer or send, so the connection may close now.
  // Otherwise a job wakes the loop once the connection is finished.
  bool EndOfRequests();

  // Loop thread: whether EndOfRequests was called.
  bool peer_closed() const { return peer_closed_; }

  // True once the peer has closed and every answer has been sent.
  bool finished() const;

  // Loop thread: the connection has left the poll set. Requests already received are still
  // answered unless `drop_waiting`; unsent answers are dropped.
  void Detach(bool drop_waiting);

  // The error of a failed send, once: a later call gives nothing.
  std::optional<int> TakeSendFailure();

 private:
  // Job body: answers the requests waiting when it starts, in order, with as few sends as
  // their size allows; then queues the next job if more arrived meanwhile. When the peer has
  // no room for the answers, the rest of them and the requests not yet answered stay behind
  // for the loop.
  void AnswerWaiting();
  // Queues AnswerWaiting on the pool, for a job the caller claimed. If the pool takes no more
  // jobs, drops what waits and releases the claim. REQUIRES: mutex_ is not held.
  void QueueJob();
  // Starts a job unless one is queued or answers are unsent. REQUIRES: mutex_ is held.
  // True if the caller must queue it.
  bool ClaimJob();
  // Drops every waiting request and unsent answer. REQUIRES: mutex_ is held.
  void DropWaiting();
  // Drops the unsent answers. REQUIRES: mutex_ is held.
  void DropUnsent();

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
  std::string unsent_;                 // guarded by mutex_; answers the peer had no room for
  std::atomic<bool> sending_ = false;  // !unsent_.empty(), written under mutex_
  bool job_queued_ = false;            // guarded by mutex_; a job is queued or running
  bool detached_ = false;              // guarded by mutex_
  bool peer_closed_ = false;           // guarded by mutex_; written by the loop thread only
  std::optional<int> send_error_;      // guarded by mutex_; not yet taken by the loop
};

}  // namespace kv

#endif  // KV_SERVER_CONNECTION_H_
