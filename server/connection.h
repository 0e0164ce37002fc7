// One accepted client connection, shared by the connection loop and the jobs that answer its
// requests, and the gauge of what all connections hold together.
//
// The connection owns its descriptor and closes it exactly once, when the last holder lets go:
// the loop drops its hold when the connection leaves the poll set, and every queued or running
// job holds it too. So a late response can never reach a newer connection that was given the
// same descriptor number.
//
// Requests of one connection are answered in the order they arrived: at most one job of a
// connection is queued or running, and none while answers are unsent; a job answers what is
// waiting and queues the next job when more has arrived. Each answer is sent once it is ready:
// what is ready goes out before each put or delete is handed to the cache, and answers are
// gathered into one send only across requests that write nothing, never past kSendChunk bytes.
//
// Writes: a job hands each valid put or delete to the cache's queue of its set (Cache::Write)
// and goes on without waiting for it, so a write that waits for its set's next batch holds no
// worker. Its answer has a place among the connection's answers and is sent, in order, once
// the write is made. A later write of the connection is handed on at once (the writes of one
// set are made in the order queued); a later get waits until every earlier write is made, so
// that it sees them. While writes are being made and nothing else can go on, the job's claim
// is parked: no job runs, none can be claimed, and the write that makes an answer ready to be
// sent hands the claim to a new job.
//
// TLS: a connection accepted on a TLS listener holds its stream, and every byte it receives
// or sends goes through it. Until its handshake is done it is read by nobody but the loop,
// which steps the handshake whenever the socket is ready for what the handshake waits for,
// and it holds no request, no job and no worker. Afterwards the loop, or a worker it hands the
// read to (StartRead), reads the stream while jobs and the writes' ends send on it: the
// stream's own lock makes each of those calls whole.
//
// Memory: a connection holds the requests it has received and not yet answered (waiting, in
// the batch its job is answering, or handed to the cache as writes not yet made), the answers
// its peer has had no room for, and the incomplete message in its framer. Each is counted by
// the heap block it takes (base/heap.h), which for a text grown by doubling can be 2.5 times
// its length. The loop reads a connection only while these stay within its bounds (a request
// count and a byte count of its own, and a byte count of all connections together with what
// the cache holds of answered writes, kept by the LoadGauge), except that a connection that
// holds no request and no answer is always read, so that one message is always taken, however
// big. Besides these bytes a running job holds the texts of small requests it has answered,
// freed with its batch.
#ifndef KV_SERVER_CONNECTION_H_
#define KV_SERVER_CONNECTION_H_

#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/mutex.h"
#include "base/tls.h"
#include "cache/cache.h"
#include "message/message.h"
#include "pool/thread_pool.h"
#include "server/job_claim.h"
#include "server/request_handler.h"
#include "server/server_counters.h"
#include "server/waker.h"
#include "store/record_store.h"

namespace kv {

// What all connections share with the loop: the bytes they hold, which with the bytes the
// cache holds of answered writes (Cache::HeldBytes) stand against a bound for all of them
// together, and the jobs that are queued or running, with the time the last one ended.
// Thread-safe.
class LoadGauge {
 public:
  using Clock = std::chrono::steady_clock;

  // `waker` and `cache` must outlive the gauge.
  LoadGauge(Waker& waker, const Cache& cache, std::size_t max_held_total);

  // Bytes held by all connections together.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // Those and the cache's.
  std::size_t total() const { return held_.load() + cache_.HeldBytes(); }
  // True while the total is max_held_total bytes or more.
  bool total_reached() const { return total() >= max_held_total_; }

  void Hold(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  // Wakes the loop when this brings the total below its bound after StopReadsForTotal.
  void Release(std::size_t bytes);
  // The cache has freed some of what it holds: as Release.
  void CacheReleased() { Release(0); }

  // Loop thread: a connection is to be left unread because the total is reached. True if it
  // still is; from then on, the release that brings the total below the bound wakes the loop.
  // False if the total fell meanwhile, so that the connection may be read after all.
  bool StopReadsForTotal();

  // A connection claimed a job / its job ended without handing on to a next one.
  void JobClaimed() { jobs_.fetch_add(1, std::memory_order_relaxed); }
  void JobEnded();

  // From now on, the end of the last queued or running job wakes the loop (which then waits
  // for the jobs without looking again and again).
  void WakeWhenJobsEnd() { wake_when_jobs_end_.store(true); }

  // True while any job is queued or running.
  bool jobs_pending() const { return jobs_.load() != 0; }
  // When the last job ended; the gauge's construction if none has.
  Clock::time_point last_job_end() const {
    return Clock::time_point(Clock::duration(last_job_end_.load(std::memory_order_relaxed)));
  }

 private:
  Waker& waker_;
  const Cache& cache_;
  const std::size_t max_held_total_;
  std::atomic<std::size_t> held_ = 0;
  // Set by the loop when it leaves a connection unread for the total; cleared by the release
  // that wakes it.
  std::atomic<bool> reads_stopped_ = false;
  std::atomic<std::size_t> jobs_ = 0;
  std::atomic<bool> wake_when_jobs_end_ = false;
  std::atomic<Clock::rep> last_job_end_;
};

// Bounds of one connection's reading.
struct ConnectionLimits {
  std::size_t max_waiting;     // requests waiting for a job; more stop the reading
  std::size_t max_held_bytes;  // bytes held (see above); this many or more stop the reading
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Answers gathered into one send at most, unless a single answer is longer.
  static constexpr std::size_t kSendChunk = 256 * 1024;

  // The accepted socket and what the loop knows of it.
  struct Peer {
    UniqueFd fd;
    in_addr address{};
    // The stream over `fd` whose handshake is to be made, or null for a connection in the
    // clear; and when that handshake must be done by.
    std::unique_ptr<TlsStream> tls;
    std::chrono::steady_clock::time_point handshake_by{};
  };

  // `pool`, `cache`, `waker`, `gauge` and `counters` must outlive every job of the
  // connection, which counts its answers, the bytes it sends and its own opening and closing
  // in `counters`.
  Connection(Peer peer, ThreadPool& pool, Cache& cache, Waker& waker, LoadGauge& gauge,
             ConnectionLimits limits, ServerCounters& counters);
  // Gives back to the gauge what the connection still holds; a TLS stream sends its
  // close_notify if the socket takes it at once.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_.get(); }

  in_addr peer_address() const { return peer_address_; }

  // Loop thread: true until the TLS handshake is done; never in the clear.
  bool handshaking() const { return handshaking_; }
  std::chrono::steady_clock::time_point handshake_by() const { return handshake_by_; }
  // Loop thread: what the handshake waits for: POLLIN or POLLOUT.
  short handshake_wants() const { return handshake_wants_; }
  // What a step of the handshake came to.
  enum class HandshakeStep {
    kDone,      // handshaking() is false from now on
    kWaiting,   // for what handshake_wants() says
    kFailed,    // handshake_error() says why
    kPeerLeft,  // the peer closed without having sent a byte (a port probe)
  };
  // Loop thread: goes on with the handshake as far as the socket allows.
  HandshakeStep Handshake() EXCLUDES(stream_mutex_);
  std::string handshake_error() const EXCLUDES(stream_mutex_);

  // What one receive came to.
  struct Receipt {
    enum class Kind {
      kBytes,    // `size` bytes of requests
      kNothing,  // none yet (a TLS record may have carried none, or be incomplete)
      kClosed,   // the peer will send no more
      kFailed,   // `error` is the errno (EPROTO for a failure of TLS itself)
    };
    Kind kind = Kind::kNothing;
    std::size_t size = 0;
    int error = 0;
  };
  // Loop thread, or the read job it handed the read to: takes what has arrived, into
  // `buffer`: one recv in the clear; over TLS, the records the stream holds, as far as the
  // buffer has room for whole ones. REQUIRES: !handshaking().
  Receipt Receive(std::span<char> buffer) EXCLUDES(stream_mutex_);

  // Over TLS, reading a record costs more than answering the request it carries, so the loop
  // hands the read of a readable connection to a job on the pool (StartRead), goes on with
  // the others, and collects what each read came to (CollectRead) in the order it visits
  // them, before its next wait: the loop never has a read out between passes, and it says
  // and does with what was read exactly what it would have had it read itself. The job
  // receives as Receive does and feeds what it got to the framer as Received does; if that
  // starts a job of the connection, the read job goes on to answer the requests itself. A read
  // that no worker has begun when the loop collects it is made by the loop.
  //
  // True for a connection whose reads are handed on: one that speaks TLS.
  bool reads_on_worker() const { return tls_ != nullptr; }
  // Loop thread: queues the read, into a buffer of `size` bytes of the worker's own. False if
  // the pool takes no more jobs: the loop then reads as for any connection. REQUIRES:
  // !handshaking() and no read handed on and not yet collected.
  bool StartRead(std::size_t size);
  // What CollectRead came to: the receipt, and whether the bytes were fed to the framer
  // (by the job; otherwise the caller feeds them with Received, from `buffer`).
  struct Collected {
    Receipt receipt;
    bool fed = false;
  };
  // Loop thread: waits for the read handed on, or makes it into `buffer` if no worker has
  // begun it. REQUIRES: a read handed on and not yet collected.
  Collected CollectRead(std::span<char> buffer);
  // Loop thread: before the connection leaves the loop: a read handed on and not begun is
  // called off, one being made is waited for (its bytes are fed, and answered, as the
  // connection's others are when it closes).
  void SettleRead();
  // Loop thread: the TLS stream holds bytes taken from the socket that no read has had yet:
  // the socket may never become readable for them, so the loop reads the connection without
  // waiting (as soon as its bounds allow).
  bool buffered() const { return buffered_; }

  // Loop thread: feeds the bytes of one receive to the framer, takes every request they
  // complete and starts answering them.
  void Received(std::string_view bytes) EXCLUDES(mutex_);

  // Loop thread: whether the connection may be read now, by the bounds above. When it may
  // not, it is marked so that the job that frees enough of it, or the release that brings the
  // total below its bound, wakes the loop.
  bool MayRead();

  // True while answers wait for the peer to make room for them: the loop then waits until the
  // connection is writable instead of reading it, and calls SendUnsent. A job that finds the
  // peer not reading leaves its answers here, wakes the loop and ends, so a client that never
  // reads holds no worker.
  bool sending() const { return sending_.load(std::memory_order_acquire); }

  // Loop thread: sends what the peer has room for without waiting; once everything is out,
  // answering goes on with the requests that wait. The error of a failed send, if it fails.
  std::optional<int> SendUnsent() EXCLUDES(mutex_);

  // Loop thread: the peer will send no more. Its requests already received are still
  // answered; true if nothing is left to answer or send, so the connection may close now.
  // Otherwise a job wakes the loop once the connection is finished.
  bool EndOfRequests() EXCLUDES(mutex_);

  // Loop thread: whether EndOfRequests was called. Reads without the lock: the loop thread is
  // the only writer of peer_closed_.
  bool peer_closed() const NO_THREAD_SAFETY_ANALYSIS { return peer_closed_; }

  // True once the peer has closed and every answer has been sent.
  bool finished() const EXCLUDES(mutex_);

  // Loop thread: the connection has left the poll set. Requests already received are still
  // answered unless `drop_waiting`; unsent answers and the incomplete message are dropped.
  void Detach(bool drop_waiting) EXCLUDES(mutex_);

  // The error of a failed send, once: a later call gives nothing.
  std::optional<int> TakeSendFailure() EXCLUDES(mutex_);

 private:
  // Job body: answers the requests waiting when it starts, in order, sending each answer once
  // it is ready (see above); then queues the next job if more arrived meanwhile. When the peer
  // has no room for the answers, the rest of them and the requests not yet answered stay
  // behind for the loop.
  void AnswerWaiting() EXCLUDES(mutex_);
  // What answering a batch came to: the error of a failed send, whether the peer had no room
  // for more, whether a get waits for this connection's writes, and the requests answered.
  struct BatchOutcome {
    std::optional<int> error;
    bool peer_full = false;
    bool waits_for_writes = false;
    std::size_t answered = 0;
  };
  // The steps of AnswerWaiting: takes the waiting requests into batch_ (false if there are
  // none: the claim is released or parked); answers them in order; hands one write to the
  // cache, its answer's place kept; then puts back what was not answered, leaves what the peer
  // had no room for, and hands the claim on, parks or releases it.
  bool TakeBatch() EXCLUDES(mutex_);
  BatchOutcome AnswerBatch() EXCLUDES(mutex_);
  void HandOn(PendingWrite& write, std::chrono::steady_clock::time_point taken_up) EXCLUDES(mutex_);
  void EndBatch(const BatchOutcome& outcome) EXCLUDES(mutex_);
  // Queues AnswerWaiting on the pool, for a job the caller claimed. If the pool takes no more
  // jobs, drops what waits and releases the claim.
  void QueueJob() EXCLUDES(mutex_);
  // Starts a job unless one is queued or answers are unsent. True if the caller must queue it.
  bool ClaimJob() REQUIRES(mutex_);
  // Makes the transition of the job claim that `event` names (job_claim.h), counting claims
  // and releases in the gauge. REQUIRES: it is a transition from the state the claim is in.
  void Move(JobEvent event) REQUIRES(mutex_);
  // Drops every waiting request and unsent answer.
  void DropWaiting() REQUIRES(mutex_);
  // Drops the unsent answers.
  void DropUnsent() REQUIRES(mutex_);
  // Keeps `answers`, which the peer had no room for, for the loop to send on POLLOUT.
  // REQUIRES: nothing is unsent.
  void LeaveUnsent(std::string answers) REQUIRES(mutex_);

  // The end of a write handed to the cache: its answer is ready. Any thread, no lock held.
  // `started` is when the worker took the request up.
  void WriteDone(std::uint64_t slot, std::size_t held, RecordWrite::Kind kind, WriteResult result,
                 std::chrono::steady_clock::time_point started) EXCLUDES(mutex_);
  // Moves the ready answers at the front of answers_ to the end of `out`.
  void TakeReadyAnswers(std::string& out) REQUIRES(mutex_);
  // Hands a parked claim to a new job if the answer at the front is ready to be sent. True if
  // the caller must queue that job.
  bool Unpark() REQUIRES(mutex_);

  // Sends as much of `bytes` as the peer has room for now and removes it from `bytes`; the
  // error of the failed send, if one fails. Never waits and never raises SIGPIPE. Called by
  // one sender at a time (the job, a write's end while the claim is parked, or the loop while
  // answers are unsent), so `bytes` begins with what an unfinished TLS write left.
  std::optional<int> SendAvailable(std::string& bytes) EXCLUDES(stream_mutex_);

  // Received's work short of queuing the job: true if it claimed a job, which the caller
  // must run or queue. Loop thread, or the read job.
  bool Feed(std::string_view bytes) EXCLUDES(mutex_);
  // Where a read handed on stands: kNone (none is out), kQueued (a job will make it, unless the
  // loop takes it first), kRunning (a job is making it), kDone (read_receipt_ says what it
  // came to). The loop moves it from kNone to kQueued and from kQueued or kDone back to
  // kNone; the job from kQueued to kRunning and on to kDone.
  enum class ReadState : int { kNone, kQueued, kRunning, kDone };
  // Job body of StartRead.
  void ReadOnWorker(std::size_t size) EXCLUDES(mutex_);
  // Loop thread: waits until the job has made the read handed on, which stood at `state`
  // (kRunning or kDone), and takes it back to kNone.
  void AwaitRead(ReadState state);

  // Counts bytes into / out of what the connection holds, and into the gauge's total.
  void Hold(std::size_t bytes);
  void Release(std::size_t bytes);
  // Loop thread: counts the incomplete message in the framer as `bytes` from now on.
  void HoldPartial(std::size_t bytes);
  // Wakes the loop if it stopped reading the connection and its own bounds now allow reading.
  // Called after every change that frees some of them.
  void WakeIfReadable();
  // Whether the connection is within its own bounds (the request count and its bytes).
  bool WithinOwnBounds() const;

  const UniqueFd fd_;
  const in_addr peer_address_;
  const std::chrono::steady_clock::time_point handshake_by_;
  // Guards the TLS stream: the loop's reads and handshake steps, the senders' writes.
  mutable Mutex stream_mutex_;
  const std::unique_ptr<TlsStream> tls_ PT_GUARDED_BY(stream_mutex_);
  bool handshaking_;                // loop thread only
  bool handshake_heard_ = false;    // loop thread only: a byte of it has arrived
  // The fields marked "loop thread only" are also the read job's while a read is handed on:
  // the handing on and the collecting order its accesses between the loop's.
  bool buffered_ = false;           // loop thread only: see buffered()
  short handshake_wants_ = POLLIN;  // loop thread only
  ThreadPool& pool_;
  Cache& cache_;
  Waker& waker_;
  LoadGauge& gauge_;
  const ConnectionLimits limits_;
  ServerCounters& counters_;
  MessageFramer framer_;  // loop thread only
  // Where the read handed on stands (ReadState).
  std::atomic<ReadState> read_state_ = ReadState::kNone;
  Receipt read_receipt_;  // written by the job before kDone, read by the loop after it
  // Loop thread only: the bytes received of the framer's incomplete message, as far as the
  // framer keeps them (0 while it holds none).
  std::size_t partial_length_ = 0;
  // The heap block that message's text takes, counted besides held_ (set by the loop, read by
  // the job without the lock).
  std::atomic<std::size_t> partial_held_ = 0;

  mutable Mutex mutex_;
  std::deque<Frame> waiting_ GUARDED_BY(mutex_);
  // waiting_.size() as last set under mutex_, read by the loop on every pass without the lock.
  std::atomic<std::size_t> waiting_count_ = 0;
  // Bytes held: the heap of every request text received and not yet answered, of the writes
  // handed to the cache and not yet made, and unsent_held_. Changed by the loop, the job and
  // the writes' ends, read by the loop without the lock.
  std::atomic<std::size_t> held_ = 0;
  // The loop left the connection unread by its own bounds; cleared by whoever wakes the loop.
  std::atomic<bool> reads_stopped_ = false;
  std::string unsent_ GUARDED_BY(mutex_);           // answers the peer had no room for
  std::size_t unsent_held_ GUARDED_BY(mutex_) = 0;  // unsent_'s bytes counted in held_
  std::atomic<bool> sending_ = false;               // !unsent_.empty(), written under mutex_
  // The answers from the oldest write still being made on, in request order; each becomes
  // ready when its write is made. Empty while no write of the connection is being made.
  struct Answer {
    std::string text;
    bool ready = false;
  };
  std::deque<Answer> answers_ GUARDED_BY(mutex_);
  std::uint64_t answers_begin_ GUARDED_BY(mutex_) = 0;        // the place of answers_.front()
  std::size_t writes_made_elsewhere_ GUARDED_BY(mutex_) = 0;  // handed to the cache, not done
  JobState job_ GUARDED_BY(mutex_) = JobState::kFree;         // the job claim, job_claim.h
  bool detached_ GUARDED_BY(mutex_) = false;
  bool peer_closed_ GUARDED_BY(mutex_) = false;       // written by the loop thread only
  std::optional<int> send_error_ GUARDED_BY(mutex_);  // not yet taken by the loop
  // Texts of answered requests, handed back to the framer for later requests so that a
  // request costs no allocation; at most MessageFramer::kMaxSpareTexts of them, each of at
  // most MessageFramer::kRecycledCapacity bytes.
  std::vector<std::string> answered_texts_ GUARDED_BY(mutex_);

  // Used by the running job only (jobs of a connection run one at a time) and kept between
  // jobs, so that a job allocates neither its batch nor its answers' buffer: the requests it
  // is answering, and its ready answers not yet sent (freed after a job that needed more than
  // kKeptAnswerBuffer bytes).
  static constexpr std::size_t kKeptAnswerBuffer = 16 * 1024;
  std::deque<Frame> batch_;
  std::string responses_;
};

}  // namespace kv

#endif  // KV_SERVER_CONNECTION_H_
