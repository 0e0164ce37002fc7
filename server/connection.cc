// Client connection: requests waiting for their answer, the job that answers them, and the
// answers that wait for the peer to read.
#include "server/connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <iterator>
#include <utility>

#include "server/request_handler.h"

namespace kv {
namespace {

// Sends as much of `bytes` as the peer has room for now and removes it from `bytes`; the error
// of the failed send, if one fails. Never waits and never raises SIGPIPE.
std::optional<int> SendAvailable(int fd, std::string& bytes) {
  std::size_t sent_total = 0;
  std::optional<int> error;
  while (sent_total < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + sent_total, bytes.size() - sent_total,
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      sent_total += static_cast<std::size_t>(sent);
    } else if (errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
      break;
    }
  }
  bytes.erase(0, sent_total);
  return error;
}

}  // namespace

Connection::Connection(UniqueFd fd, ThreadPool& pool, Cache& cache, Waker& waker,
                       std::size_t max_waiting)
    : fd_(std::move(fd)), pool_(pool), cache_(cache), waker_(waker), max_waiting_(max_waiting) {}

void Connection::TakeRequests() {
  bool start = false;
  {
    const std::lock_guard lock(mutex_);
    while (std::optional<Frame> frame = framer_.Next()) waiting_.push_back(std::move(*frame));
    waiting_count_.store(waiting_.size(), std::memory_order_relaxed);
    start = ClaimJob();
  }
  if (start) QueueJob();
}

bool Connection::ClaimJob() {
  if (waiting_.empty() || job_queued_ || !unsent_.empty()) return false;
  job_queued_ = true;
  return true;
}

bool Connection::backlogged() const {
  return waiting_count_.load(std::memory_order_relaxed) > max_waiting_;
}

std::optional<int> Connection::SendUnsent() {
  bool start = false;
  {
    const std::lock_guard lock(mutex_);
    if (std::optional<int> error = SendAvailable(fd_.get(), unsent_)) {
      DropWaiting();
      return error;
    }
    if (!unsent_.empty()) return std::nullopt;
    sending_.store(false, std::memory_order_release);
    start = ClaimJob();
  }
  if (start) QueueJob();
  return std::nullopt;
}

bool Connection::EndOfRequests() {
  const std::lock_guard lock(mutex_);
  peer_closed_ = true;
  return waiting_.empty() && !job_queued_ && unsent_.empty();
}

bool Connection::finished() const {
  const std::lock_guard lock(mutex_);
  return peer_closed_ && waiting_.empty() && !job_queued_ && unsent_.empty();
}

void Connection::DropWaiting() {
  waiting_.clear();
  waiting_count_.store(0, std::memory_order_relaxed);
  DropUnsent();
}

void Connection::DropUnsent() {
  unsent_.clear();
  sending_.store(false, std::memory_order_release);
}

void Connection::Detach(bool drop_waiting) {
  const std::lock_guard lock(mutex_);
  detached_ = true;
  if (drop_waiting) {
    DropWaiting();
  } else {
    DropUnsent();
  }
}

std::optional<int> Connection::TakeSendFailure() {
  const std::lock_guard lock(mutex_);
  return std::exchange(send_error_, std::nullopt);
}

void Connection::QueueJob() {
  if (pool_.tpool_add_work([self = shared_from_this()] { self->AnswerWaiting(); })) return;
  // The pool takes no more jobs: nothing waiting would ever be answered.
  const std::lock_guard lock(mutex_);
  DropWaiting();
  job_queued_ = false;
}

void Connection::AnswerWaiting() {
  std::deque<Frame> batch;
  bool caught_up = false;
  {
    const std::lock_guard lock(mutex_);
    if (waiting_.empty()) {  // dropped since the job was queued
      job_queued_ = false;
      return;
    }
    caught_up = waiting_.size() > max_waiting_;
    batch.swap(waiting_);
    waiting_count_.store(0, std::memory_order_relaxed);
  }
  if (caught_up) waker_.Wake();  // the loop may read this connection again

  // The answers go out in request order, gathered into as few sends as their size allows.
  // Answering stops where the peer has no room for more.
  constexpr std::size_t kSendChunk = 256 * 1024;
  std::string responses;
  std::optional<int> error;
  std::size_t answered = 0;
  do {
    while (answered < batch.size() && responses.size() < kSendChunk) {
      responses += serveRequest(batch[answered++], cache_);
    }
    error = SendAvailable(fd_.get(), responses);
  } while (!error && responses.empty() && answered < batch.size());

  bool next = false;
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    if (error) {
      DropWaiting();
      // Once the peer has closed, a failed send only ends the connection.
      if (!detached_ && !peer_closed_) send_error_ = error;
      wake = true;
    } else if (!detached_) {
      // Requests not yet answered go back in front of those that arrived meanwhile.
      waiting_.insert(waiting_.begin(), std::make_move_iterator(batch.begin() + answered),
                      std::make_move_iterator(batch.end()));
      waiting_count_.store(waiting_.size(), std::memory_order_relaxed);
      if (!responses.empty()) {
        unsent_ = std::move(responses);
        sending_.store(true, std::memory_order_release);
        wake = true;
      }
    }
    next = !waiting_.empty() && unsent_.empty();
    job_queued_ = next;
    wake = wake || (peer_closed_ && !next && unsent_.empty());
  }
  if (wake) waker_.Wake();
  if (next) QueueJob();
}

}  // namespace kv
