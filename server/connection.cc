// Client connection: requests waiting for their answer, and the job that answers them.
#include "server/connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

#include "server/request_handler.h"

namespace kv {
namespace {

// Sends all of `bytes`; the error of the failed send, if one fails. Never raises SIGPIPE.
std::optional<int> SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return errno;
    bytes.remove_prefix(sent);
  }
  return std::nullopt;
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
    if (!waiting_.empty() && !job_queued_) job_queued_ = start = true;
  }
  if (start && !QueueJob()) {
    const std::lock_guard lock(mutex_);
    DropWaiting();
    job_queued_ = false;
  }
}

bool Connection::backlogged() const {
  return waiting_count_.load(std::memory_order_relaxed) > max_waiting_;
}

void Connection::DropWaiting() {
  waiting_.clear();
  waiting_count_.store(0, std::memory_order_relaxed);
}

void Connection::Detach(bool drop_waiting) {
  const std::lock_guard lock(mutex_);
  detached_ = true;
  if (drop_waiting) DropWaiting();
}

std::optional<int> Connection::TakeSendFailure() {
  const std::lock_guard lock(mutex_);
  return std::exchange(send_error_, std::nullopt);
}

bool Connection::QueueJob() {
  return pool_.tpool_add_work([self = shared_from_this()] { self->AnswerWaiting(); });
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
  constexpr std::size_t kSendChunk = 256 * 1024;
  std::string responses;
  std::optional<int> error;
  for (const Frame& request : batch) {
    responses += serveRequest(request, cache_);
    if (responses.size() >= kSendChunk) {
      error = SendAll(fd_.get(), responses);
      responses.clear();
      if (error) break;
    }
  }
  if (!error) error = SendAll(fd_.get(), responses);

  bool next = false;
  {
    const std::lock_guard lock(mutex_);
    if (error) {
      DropWaiting();
      if (!detached_) send_error_ = error;
    }
    next = !waiting_.empty();
    job_queued_ = next;
  }
  if (error) waker_.Wake();
  if (next && !QueueJob()) {
    const std::lock_guard lock(mutex_);
    DropWaiting();
    job_queued_ = false;
  }
}

}  // namespace kv
