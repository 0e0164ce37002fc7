// Client connection: requests waiting for their answer, the job that answers them, the answers
// that wait for the peer to read, and the bytes all of them hold.
#include "server/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/heap.h"
#include "base/socket.h"
#include "server/request_handler.h"

namespace kv {
namespace {

// The bytes a request's text holds while it waits.
std::size_t HeldBy(const Frame& request) { return HeapBytesOf(request.text); }

// The heap block of a message text of `length` bytes still being received: the framer grows
// it by doubling from a few hundred bytes, so its capacity is the power of two at or above
// its length.
std::size_t PartialHeld(std::size_t length) {
  return length == 0 ? 0 : HeapBlockBytes(std::bit_ceil(length) + 1);
}

// Request texts this long or longer are freed as soon as they are answered.
constexpr std::size_t kFreeAtOnce = 4096;

}  // namespace

LoadGauge::LoadGauge(Waker& waker, const Cache& cache, std::size_t max_held_total)
    : waker_(waker),
      cache_(cache),
      max_held_total_(max_held_total),
      last_job_end_(Clock::now().time_since_epoch().count()) {}

void LoadGauge::Release(std::size_t bytes) {
  held_.fetch_sub(bytes);
  if (reads_stopped_.load() && total() < max_held_total_ && reads_stopped_.exchange(false)) {
    waker_.Wake();
  }
}

bool LoadGauge::StopReadsForTotal() {
  // Paired with Release: either it sees the flag, or this sees the total it left.
  reads_stopped_.store(true);
  if (total() >= max_held_total_) return true;
  reads_stopped_.store(false);
  return false;
}

void LoadGauge::JobEnded() {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep last = last_job_end_.load(std::memory_order_relaxed);
  while (last < now && !last_job_end_.compare_exchange_weak(last, now, std::memory_order_relaxed)) {
  }
  // Paired with the loop's look at jobs_pending after WakeWhenJobsEnd: either it sees no job,
  // or this sees the flag.
  if (jobs_.fetch_sub(1) == 1 && wake_when_jobs_end_.load()) waker_.Wake();
}

Connection::Connection(Peer peer, ThreadPool& pool, Cache& cache, Waker& waker, LoadGauge& gauge,
                       ConnectionLimits limits, ServerCounters& counters)
    : fd_(std::move(peer.fd)),
      peer_address_(peer.address),
      handshake_by_(peer.handshake_by),
      tls_(std::move(peer.tls)),
      handshaking_(tls_ != nullptr),
      pool_(pool),
      cache_(cache),
      waker_(waker),
      gauge_(gauge),
      limits_(limits),
      counters_(counters) {
  counters_.accepted.Add();
}

Connection::~Connection() {
  gauge_.Release(held_.load() + partial_held_.load());
  counters_.closed.Add();
  const MutexLock lock(stream_mutex_);
  if (tls_) tls_->Close();
}

Connection::HandshakeStep Connection::Handshake() {
  if (!handshake_heard_) {
    char byte = 0;
    const ssize_t peeked = ::recv(fd_.get(), &byte, 1, MSG_PEEK);
    if (peeked == 0) return HandshakeStep::kPeerLeft;
    handshake_heard_ = peeked > 0;
  }
  const MutexLock lock(stream_mutex_);
  switch (tls_->Handshake()) {
    case TlsStatus::kDone:
      handshaking_ = false;
      // The first requests may have come with the handshake's last record.
      buffered_ = tls_->has_pending();
      return HandshakeStep::kDone;
    case TlsStatus::kWantRead:
      handshake_wants_ = POLLIN;
      return HandshakeStep::kWaiting;
    case TlsStatus::kWantWrite:
      handshake_wants_ = POLLOUT;
      return HandshakeStep::kWaiting;
    case TlsStatus::kFailed:
      break;
  }
  return HandshakeStep::kFailed;
}

std::string Connection::handshake_error() const {
  const MutexLock lock(stream_mutex_);
  return tls_ ? tls_->error() : std::string();
}

Connection::Receipt Connection::Receive(std::span<char> buffer) {
  using Kind = Receipt::Kind;
  if (!tls_) {
    const ssize_t received = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (received > 0) return {Kind::kBytes, static_cast<std::size_t>(received)};
    if (received == 0) return {Kind::kClosed};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Kind::kNothing};
    return {Kind::kFailed, 0, errno};
  }
  const MutexLock lock(stream_mutex_);
  std::size_t taken = 0;
  // The first read takes what the socket holds; the records it brought are read from the
  // stream, each whole into the room left, and the rest waits for the next pass.
  for (;;) {
    std::size_t got = 0;
    const TlsStatus status = tls_->Read(buffer.data() + taken, buffer.size() - taken, &got);
    if (status == TlsStatus::kDone && got != 0) {
      taken += got;
      if (tls_->has_pending() && buffer.size() - taken >= TlsStream::kMaxRecord) continue;
      break;
    }
    // What was taken is handed on first; the close or the failure stays, to be met again.
    if (taken != 0) break;
    buffered_ = false;
    if (status == TlsStatus::kDone) return {Kind::kClosed};
    if (status == TlsStatus::kFailed) return {Kind::kFailed, 0, tls_->error_number()};
    // A write the stream must make first (a key update's answer) is made by the next read.
    return {Kind::kNothing};
  }
  buffered_ = tls_->has_pending();
  return {Kind::kBytes, taken};
}

std::optional<int> Connection::SendAvailable(std::string& bytes) {
  std::size_t sent = 0;
  std::optional<int> error;
  if (!tls_) {
    if (SendSome(fd_.get(), bytes, sent) == SendStatus::kFailed) error = errno;
  } else {
    const MutexLock lock(stream_mutex_);
    if (tls_->Write(bytes, &sent) == TlsStatus::kFailed) error = tls_->error_number();
  }
  bytes.erase(0, sent);
  if (sent != 0) counters_.bytes_sent.Add(sent);
  return error;
}

void Connection::Hold(std::size_t bytes) {
  held_.fetch_add(bytes);
  gauge_.Hold(bytes);
}

void Connection::Release(std::size_t bytes) {
  held_.fetch_sub(bytes);
  gauge_.Release(bytes);
  WakeIfReadable();
}

void Connection::WakeIfReadable() {
  // Paired with MayRead: either it sees what was freed, or this sees its mark.
  if (reads_stopped_.load() && (held_.load() == 0 || WithinOwnBounds()) &&
      reads_stopped_.exchange(false)) {
    waker_.Wake();
  }
}

void Connection::HoldPartial(std::size_t bytes) {
  const std::size_t before = partial_held_.exchange(bytes);
  if (bytes > before) {
    gauge_.Hold(bytes - before);
  } else if (bytes < before) {
    gauge_.Release(before - bytes);
  }
}

bool Connection::WithinOwnBounds() const {
  return waiting_count_.load() <= limits_.max_waiting &&
         held_.load() + partial_held_.load() < limits_.max_held_bytes;
}

bool Connection::MayRead() {
  if (held_.load() == 0) return true;  // one message is always taken
  if (!WithinOwnBounds()) {
    reads_stopped_.store(true);
    if (held_.load() != 0 && !WithinOwnBounds()) return false;
    reads_stopped_.store(false);
  }
  return !gauge_.total_reached() || !gauge_.StopReadsForTotal();
}

void Connection::Received(std::string_view bytes) {
  if (Feed(bytes)) QueueJob();
}

bool Connection::Feed(std::string_view bytes) {
  framer_.Feed(bytes);
  {
    const MutexLock lock(mutex_);
    std::size_t held = 0;
    std::size_t completed = 0;  // the lengths of the messages completed, as kept
    bool any = false;
    while (std::optional<Frame> frame = framer_.Next()) {
      held += HeldBy(*frame);
      completed += frame->text.size();
      any = true;
      waiting_.push_back(std::move(*frame));
    }
    // What is left of this receive after the messages it completed (the first of which began
    // with what was held before) is the next message's beginning. White space between
    // messages and the bytes dropped beyond the text bound are not told apart: the count errs
    // on the high side, and never beyond what the framer keeps.
    std::size_t partial = 0;
    if (framer_.holds_partial()) {
      if (!any) {
        partial = partial_length_ + bytes.size();
      } else {
        const std::size_t taken = completed - std::min(completed, partial_length_);
        partial = bytes.size() - std::min(taken, bytes.size());
      }
      partial = std::min(partial, kMessageTextBound);
    }
    partial_length_ = partial;
    HoldPartial(PartialHeld(partial));
    for (std::string& text : answered_texts_) framer_.Recycle(std::move(text));
    answered_texts_.clear();
    Hold(held);
    waiting_count_.store(waiting_.size());
    return ClaimJob();
  }
}

bool Connection::StartRead(std::size_t size) {
  read_state_.store(ReadState::kQueued);
  if (pool_.tpool_add_work([self = shared_from_this(), size] { self->ReadOnWorker(size); })) {
    return true;
  }
  read_state_.store(ReadState::kNone);
  return false;
}

void Connection::ReadOnWorker(std::size_t size) {
  ReadState expected = ReadState::kQueued;
  // The loop made the read itself, or called it off.
  if (!read_state_.compare_exchange_strong(expected, ReadState::kRunning)) return;
  // One buffer for each worker, its pages touched only as reads fill them.
  thread_local std::unique_ptr<char[]> buffer;
  thread_local std::size_t buffer_size = 0;
  if (buffer_size < size) {
    buffer = std::make_unique_for_overwrite<char[]>(size);
    buffer_size = size;
  }
  const Receipt got = Receive(std::span<char>(buffer.get(), size));
  const bool start = got.kind == Receipt::Kind::kBytes && Feed({buffer.get(), got.size});
  read_receipt_ = got;
  read_state_.store(ReadState::kDone);
  read_state_.notify_one();
  // This worker is the job that the requests just taken started.
  if (start) AnswerWaiting();
}

Connection::Collected Connection::CollectRead(std::span<char> buffer) {
  ReadState state = ReadState::kQueued;
  if (read_state_.compare_exchange_strong(state, ReadState::kNone)) {
    return {Receive(buffer), /*fed=*/false};
  }
  AwaitRead(state);
  return {read_receipt_, /*fed=*/true};
}

void Connection::SettleRead() {
  ReadState state = ReadState::kQueued;
  if (read_state_.compare_exchange_strong(state, ReadState::kNone) || state == ReadState::kNone) {
    return;
  }
  AwaitRead(state);
}

void Connection::AwaitRead(ReadState state) {
  while (state != ReadState::kDone) {
    read_state_.wait(state);
    state = read_state_.load();
  }
  read_state_.store(ReadState::kNone);
}

bool Connection::ClaimJob() {
  if (waiting_.empty() || job_ != JobState::kFree || !unsent_.empty()) return false;
  Move(JobEvent::kClaim);
  return true;
}

void Connection::Move(JobEvent event) {
  const std::optional<JobState> next = NextJobState(job_, event);
  assert(next.has_value() && "not a transition of the job claim (job_claim.h)");
  if (!next) return;
  if (event == JobEvent::kClaim) gauge_.JobClaimed();
  if (event == JobEvent::kRelease) gauge_.JobEnded();
  job_ = *next;
}

std::optional<int> Connection::SendUnsent() {
  bool start = false;
  {
    const MutexLock lock(mutex_);
    if (std::optional<int> error = SendAvailable(unsent_)) {
      DropWaiting();
      return error;
    }
    if (!unsent_.empty()) return std::nullopt;
    DropUnsent();
    start = job_ == JobState::kParked ? Unpark() : ClaimJob();
  }
  if (start) QueueJob();
  return std::nullopt;
}

bool Connection::EndOfRequests() {
  const MutexLock lock(mutex_);
  peer_closed_ = true;
  return waiting_.empty() && job_ == JobState::kFree && unsent_.empty();
}

bool Connection::finished() const {
  const MutexLock lock(mutex_);
  return peer_closed_ && waiting_.empty() && job_ == JobState::kFree && unsent_.empty();
}

void Connection::DropWaiting() {
  std::size_t bytes = 0;
  for (const Frame& request : waiting_) bytes += HeldBy(request);
  waiting_.clear();
  waiting_count_.store(0);
  Release(bytes);
  // Writes still being made end in WriteDone all the same, which finds no place for them.
  answers_begin_ += answers_.size();
  answers_.clear();
  if (job_ == JobState::kParked && writes_made_elsewhere_ == 0) Move(JobEvent::kRelease);
  DropUnsent();
}

void Connection::TakeReadyAnswers(std::string& out) {
  while (!answers_.empty() && answers_.front().ready) {
    out += answers_.front().text;
    answers_.pop_front();
    ++answers_begin_;
  }
}

bool Connection::Unpark() {
  if (job_ != JobState::kParked || !unsent_.empty() || answers_.empty() ||
      !answers_.front().ready) {
    return false;
  }
  Move(JobEvent::kUnpark);
  return true;
}

void Connection::WriteDone(std::uint64_t slot, std::size_t held, RecordWrite::Kind kind,
                           WriteResult result, std::chrono::steady_clock::time_point started) {
  counters_.CountAnswer(WriteType(kind), WriteStatus(kind, result));
  counters_.Time(WriteType(kind), std::chrono::steady_clock::now() - started);
  Release(held);
  bool start = false;
  bool wake = false;
  {
    const MutexLock lock(mutex_);
    --writes_made_elsewhere_;
    if (slot >= answers_begin_) {
      Answer& answer = answers_[slot - answers_begin_];
      answer.text = WriteResponse(kind, result);
      answer.ready = true;
    }
    if (job_ == JobState::kParked && answers_.empty() && writes_made_elsewhere_ == 0) {
      // Its answers were dropped: the claim ends with the last write.
      Move(JobEvent::kRelease);
      wake = true;
    } else if (job_ == JobState::kParked && waiting_.empty() && unsent_.empty() &&
               !answers_.empty() && answers_.front().ready) {
      // Nothing but answers to send: they go out from here, without a job.
      std::string ready;
      TakeReadyAnswers(ready);
      if (const std::optional<int> error = SendAvailable(ready)) {
        if (!detached_ && !peer_closed_) send_error_ = error;
        DropWaiting();
        wake = true;
      } else if (!ready.empty()) {  // the rest waits for room, as a job's answers would
        LeaveUnsent(std::move(ready));
        wake = true;
      }
      if (job_ == JobState::kParked && answers_.empty() && unsent_.empty()) {
        Move(JobEvent::kRelease);
        wake = wake || peer_closed_;
      }
    } else {
      start = Unpark();
    }
  }
  if (wake) waker_.Wake();
  if (start) QueueJob();
}

void Connection::LeaveUnsent(std::string answers) {
  unsent_ = std::move(answers);
  unsent_held_ = HeapBytesOf(unsent_);
  Hold(unsent_held_);
  sending_.store(true, std::memory_order_release);
}

void Connection::DropUnsent() {
  std::string().swap(unsent_);
  sending_.store(false, std::memory_order_release);
  Release(std::exchange(unsent_held_, 0));
}

void Connection::Detach(bool drop_waiting) {
  HoldPartial(0);
  const MutexLock lock(mutex_);
  detached_ = true;
  if (drop_waiting) {
    DropWaiting();
  } else {
    DropUnsent();
  }
}

std::optional<int> Connection::TakeSendFailure() {
  const MutexLock lock(mutex_);
  return std::exchange(send_error_, std::nullopt);
}

void Connection::QueueJob() {
  if (pool_.tpool_add_work([self = shared_from_this()] { self->AnswerWaiting(); })) return;
  // The pool takes no more jobs: nothing waiting would ever be answered.
  const MutexLock lock(mutex_);
  DropWaiting();
  Move(JobEvent::kRelease);
}

void Connection::AnswerWaiting() {
  if (!TakeBatch()) return;
  WakeIfReadable();     // the request count may have stopped the reading
  cache_.BeginBatch();  // the requests taken see every outside change of a record file so far
  EndBatch(AnswerBatch());
}

bool Connection::TakeBatch() {
  const MutexLock lock(mutex_);
  TakeReadyAnswers(responses_);
  if (waiting_.empty() && responses_.empty()) {  // dropped since the job was queued
    Move(answers_.empty() ? JobEvent::kRelease : JobEvent::kPark);
    return false;
  }
  batch_.swap(waiting_);
  waiting_count_.store(0);
  return true;
}

// Answers go out in request order, as soon as each is ready: what is ready is sent before a
// write is handed on, and gathered otherwise within kSendChunk. Answering stops at a get that
// must wait for this connection's writes, and where the peer has no room for more.
//
// The bytes of the requests answered are given back before each send, not one by one. A
// request text of a page or more is freed once answered; smaller ones go with the batch, as
// freeing each on its own costs the pool's threads more than they hold (gets at 16 in flight
// 0.85x).
Connection::BatchOutcome Connection::AnswerBatch() {
  std::deque<Frame>& batch = batch_;
  std::string& responses = responses_;  // ready answers, in order, not yet sent
  BatchOutcome outcome;
  std::size_t freed = 0;
  auto send = [&] {
    Release(std::exchange(freed, 0));
    outcome.error = SendAvailable(responses);
    outcome.peer_full = !outcome.error && !responses.empty();
    return !outcome.error && !outcome.peer_full;
  };
  std::size_t& answered = outcome.answered;
  for (; answered < batch.size(); ++answered) {
    Frame& request = batch[answered];
    bool behind = false;  // an earlier write is still being made: the answer waits behind it
    {
      const MutexLock lock(mutex_);
      TakeReadyAnswers(responses);
      behind = !answers_.empty();
    }
    const std::chrono::steady_clock::time_point taken_up = std::chrono::steady_clock::now();
    StartedRequest started = StartRequest(request, cache_, /*may_read=*/!behind);
    if (started.reads) {
      outcome.waits_for_writes = true;
      break;
    }
    if (!started.write) {
      counters_.CountAnswer(started.type, started.status);
      counters_.Time(started.type, std::chrono::steady_clock::now() - taken_up);
    }
    if (started.write && !responses.empty() && !send()) break;
    freed += HeldBy(request);
    if (HeldBy(request) >= kFreeAtOnce) std::string().swap(request.text);

    if (started.write) {
      HandOn(*started.write, taken_up);
    } else if (behind) {
      const MutexLock lock(mutex_);
      answers_.push_back({std::move(started.response), /*ready=*/true});
    } else {
      responses += started.response;
      if (responses.size() >= kSendChunk && !send()) {
        ++answered;
        break;
      }
    }
  }
  if (!outcome.error && !outcome.peer_full) {
    {
      const MutexLock lock(mutex_);
      TakeReadyAnswers(responses);
    }
    if (!responses.empty()) send();
  }
  if (freed != 0) Release(freed);
  return outcome;
}

void Connection::HandOn(PendingWrite& write, std::chrono::steady_clock::time_point taken_up) {
  const std::size_t held = HeapBytesOf(write.key) + HeapBytesOf(write.value);
  std::uint64_t slot = 0;
  {
    const MutexLock lock(mutex_);
    slot = answers_begin_ + answers_.size();
    answers_.emplace_back();
    ++writes_made_elsewhere_;
  }
  Hold(held);
  const RecordWrite::Kind kind = write.kind;
  cache_.Write(kind, std::move(write.key), std::move(write.value),
               [self = shared_from_this(), slot, held, kind, taken_up](WriteResult result) {
                 self->WriteDone(slot, held, kind, result, taken_up);
               });
}

void Connection::EndBatch(const BatchOutcome& outcome) {
  std::deque<Frame>& batch = batch_;
  std::string& responses = responses_;
  const std::size_t answered = outcome.answered;
  bool next = false;
  bool wake = false;
  {
    const MutexLock lock(mutex_);
    std::size_t dropped = 0;
    if (outcome.error) {
      for (std::size_t i = answered; i < batch.size(); ++i) dropped += HeldBy(batch[i]);
      DropWaiting();
      // Once the peer has closed, a failed send only ends the connection.
      if (!detached_ && !peer_closed_) send_error_ = outcome.error;
      wake = true;
    } else if (!detached_) {
      // Requests not yet answered go back in front of those that arrived meanwhile.
      waiting_.insert(waiting_.begin(), std::make_move_iterator(batch.begin() + answered),
                      std::make_move_iterator(batch.end()));
      waiting_count_.store(waiting_.size());
      if (!responses.empty()) {
        LeaveUnsent(std::move(responses));
        wake = true;
      }
    } else {
      for (std::size_t i = answered; i < batch.size(); ++i) dropped += HeldBy(batch[i]);
    }
    Release(dropped);
    if (!detached_) {
      for (std::size_t i = 0; i < answered; ++i) {
        std::string& text = batch[i].text;
        if (answered_texts_.size() >= MessageFramer::kMaxSpareTexts) break;
        if (text.capacity() > 0 && text.capacity() <= MessageFramer::kRecycledCapacity) {
          answered_texts_.push_back(std::move(text));
        }
      }
    }
    // Done with the job's buffers before the claim can pass to another job.
    batch.clear();
    if (responses.capacity() > kKeptAnswerBuffer) std::string().swap(responses);
    responses.clear();
    if (!answers_.empty() && !outcome.error) {
      // Writes are being made: go on at once if an answer became ready meanwhile, or with
      // requests that came meanwhile unless a get waits; otherwise the claim waits for them.
      next = unsent_.empty() &&
             (answers_.front().ready || (!waiting_.empty() && !outcome.waits_for_writes));
      Move(next ? JobEvent::kPassOn : JobEvent::kPark);
    } else {
      next = !waiting_.empty() && unsent_.empty();
      Move(next ? JobEvent::kPassOn : JobEvent::kRelease);
    }
    wake = wake || (peer_closed_ && !next && job_ != JobState::kParked && unsent_.empty());
  }
  if (wake) waker_.Wake();
  if (next) QueueJob();
}

}  // namespace kv
