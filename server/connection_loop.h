// The server's connection loop: one thread that waits on poll, accepts connections, receives
// their bytes and hands every complete request to its connection, whose jobs answer it on the
// worker pool.
//
// The poll set is the listening socket (entry 0) followed by the open connections in the
// order they were accepted, at most `max_entries` entries in all. While the set is full the
// listening socket is not polled, so further clients wait in the listen backlog; the set
// filling up is said once on standard error, and again only after it has had room and filled
// up anew. The listener is left out likewise for `accept_pause_ms` after an accept fails for
// want of descriptors or memory, so that a listener that stays readable does not make the
// loop spin; such an episode prints one "accept() failed" line and ends with the next accept
// that succeeds. A connection is read only while what it holds stays within its bounds (see
// connection.h); one whose answers wait for the peer to read them is polled for room to send
// instead of being read. A connection whose peer has closed stays in the set, unread, until
// its last answer is sent.
//
// The wait is the EventLoop's (event_loop.h): the set is kept in an epoll instance and changed
// only where an entry's interest changes, so that a wait costs nothing per idle connection;
// what it reports is visited in the set's order, as a poll of the whole set would report it.
//
// The loop ends once `idle_timeout_ms` have passed since the later of the last network event
// and the end of the last job, with no job queued or running: a request being worked on never
// lets the loop end. A network event is anything poll reports on the listening socket or a
// connection, except an accept burst that only failed for want of descriptors or memory: the
// clients that wait in the backlog then are what was already there, and they must not keep
// the server from stopping, just as idle open connections do not.
//
// Memory: once the loop has been quiet for kReturnHeapAfter (no network event, no job queued
// or running) after a busy period, it gives the heap's free pages back to the system, once per
// such period, when they come to kReturnHeapFrom or more (a walk of the allocator's free
// pages: a few milliseconds after a flood, never on a request's path).
//
// A stop signal (see WatchStopSignals) ends the loop too, once what was received is answered:
// from then on the loop accepts no connection and reads no connection, and goes on only while
// a job is queued or running or answers wait to be sent; answers that wait for a peer that
// takes none of them for `drain_stall_ms` are dropped.
//
// Console lines, on the console's progress stream unless marked as error lines:
//   "---------------------------------------"       before every wait and the signal line
//   "  poll() failed" (error line) / "  poll() timed out.  End program." /
//   "  Signal received.  End program."               the loop ends
//   "  Error! revents = <n>"                          an entry reports more than it was polled for
//   "  Listening socket is readable", "  New incoming connection - <fd>",
//   "  accept() failed" (error line)                  the accept burst
//   "  Descriptor <fd> is readable", "  <n> bytes received", "  Connection closed",
//   "  recv() failed" (error line)                    receiving
//   "  send() failed" (error line)                    a job's send failed; the connection closes
// and on standard error, after the queued progress lines:
//   "connection limit of <max_entries - 1> reached; new clients wait"   the set is full
//   "Refused a connection from <address>: not in --allow"   the first refusal since a client
//                                                            was last let in
//   "TLS handshake with <address> failed: <reason>"          a handshake failed
//   "TLS handshake with <address> timed out"                 one was not done in time
//
// TLS: on a TLS loop every connection first makes its handshake, stepped by the loop whenever
// the socket is ready for what it waits for ("Descriptor <fd> is readable" is said as for any
// read); it holds no worker meanwhile, counts against the connection limit, and is closed once
// `handshake_timeout_ms` have passed since its accept. Then it is read and answered as in the
// clear; "<n> bytes received" counts the requests' bytes, once for each read that yields some.
// Its reads are made by workers (Connection::StartRead): the loop hands on those of a pass
// before it visits the pass's entries, and collects each in its place among them, so that what
// it says and does is what it would say and do had it read the connection itself.
#ifndef KV_SERVER_CONNECTION_LOOP_H_
#define KV_SERVER_CONNECTION_LOOP_H_

#include <poll.h>
#include <sys/epoll.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/tls.h"
#include "cache/cache.h"
#include "pool/thread_pool.h"
#include "server/allow_list.h"
#include "server/connection.h"
#include "server/console.h"
#include "server/event_loop.h"
#include "server/server_counters.h"
#include "server/waker.h"

namespace kv {

struct LoopSettings {
  // This long with nothing to do ends the loop (see above); a negative value: never.
  int idle_timeout_ms = 30000;
  std::size_t max_entries = 200;  // the listening socket and the connections
  std::size_t max_waiting = 64;   // requests a connection may have waiting while it is read
  std::size_t receive_size = kMessageTextBound;  // bytes taken by one receive
  // Bytes of requests not yet answered and of unsent answers that one connection, and all of
  // them together with the cache's answered writes not yet in their files (Cache::HeldBytes),
  // may hold while they are read: 4 MiB and 256 MiB (see connection.h).
  std::size_t max_held_per_connection = std::size_t{4} << 20;
  std::size_t max_held_total = std::size_t{256} << 20;
  // The listener rests this long after accept ran out of descriptors or memory.
  int accept_pause_ms = 100;
  // After a stop signal, answers that their peers leave unread this long are dropped.
  int drain_stall_ms = 1000;
  // The peers let in; one from elsewhere is closed as soon as it is accepted.
  AllowList allow = AllowList();
  // Connections speak TLS over this context, which must outlive the loop; null: in the clear.
  const TlsContext* tls = nullptr;
  // A TLS handshake not done this long after its accept closes the connection.
  int handshake_timeout_ms = 5000;
};

// Not thread-safe: Run and CloseAll belong to one thread. The pool, cache and console must
// outlive the loop; the pool must be destroyed before the loop is.
class ConnectionLoop {
 public:
  // `listener` is a listening, non-blocking socket that stays owned by the caller.
  ConnectionLoop(int listener, ThreadPool& pool, Cache& cache, Console& console,
                 LoopSettings settings = {});
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // 0 if the loop is ready to run, otherwise the error that kept it from getting the
  // descriptor that workers wake it with; it must then not be run.
  int setup_error() const {
    if (!waker_.valid()) return waker_.error();
    return events_.setup_error();
  }

  // Makes a signal of `signals` end the loop (see above). `signals` must outlive the loop; its
  // Take is called on the loop's thread, which must be the thread that constructed it.
  void WatchStopSignals(StopSignals& signals) { stop_signals_ = &signals; }

  // Runs wait-and-serve cycles until a wait times out or fails, or a stop signal's drain is
  // over. Requires setup_error() == 0.
  void Run();

  // Lets go of every connection; each descriptor closes once no job holds it any more.
  void CloseAll() {
    connections_.clear();
    live_ = 0;
    handshakes_ = 0;
  }

  // Bytes all connections hold (see connection.h), without the cache's. Thread-safe, for
  // tests.
  std::size_t held_bytes() const { return gauge_.held(); }

  // What the loop and its connections count. Thread-safe.
  const ServerCounters& counters() const { return counters_; }
  static constexpr std::chrono::milliseconds kReturnHeapAfter{1000};
  static constexpr std::size_t kReturnHeapFrom = std::size_t{4} << 20;

 private:
  using Clock = LoadGauge::Clock;

  // The wait for the next poll, in milliseconds: until the idle time would end, or the
  // listener's rest, whichever comes first.
  int WaitMs(Clock::time_point last_event) const;
  // True when the loop has had nothing to do for the idle time.
  bool IdleTimeOver(Clock::time_point last_event) const;
  // When the heap is to be given back if nothing happens before.
  Clock::time_point HeapReturnAt(Clock::time_point last_event) const;
  // Gives the heap back if that time has come (see the header).
  void ReturnHeapIfQuiet(Clock::time_point last_event);
  // After a stop signal: the wait for the next poll, and whether nothing is left to do.
  int DrainWaitMs(Clock::time_point last_event) const;
  bool DrainOver(Clock::time_point last_event) const;
  // False if the burst only failed for want of descriptors or memory.
  bool AcceptBurst();
  // Closes a connection from a peer outside the allow list, said once until a client is let in.
  void Refuse(UniqueFd connection, in_addr peer);
  // Over TLS: hands the reads of this pass's readable connections among entries 1..end-1 to
  // workers, as far as the bounds allow (Connection::StartRead); Receive collects them.
  void HandReadsOn(const std::vector<pollfd>& entries, std::size_t end);
  void Receive(std::size_t index);
  void Close(std::size_t index, bool drop_waiting);
  // A connection's unsent answers, on POLLOUT.
  void SendUnsent(std::size_t index);
  // The next step of a connection's handshake, when its socket is `ready` for it.
  void Handshake(std::size_t index, short ready);
  // Closes the connections whose handshake is overdue.
  void CloseLateHandshakes();
  // One line on standard error about the handshake of the connection `index`.
  void SayOfHandshake(std::size_t index, const std::string& what);
  // After a job's wake-up: reports failed sends and closes the connections that are done.
  void AttendToJobs();
  void Compact();

  const int listener_;
  ThreadPool& pool_;
  Cache& cache_;
  Console& console_;
  const LoopSettings settings_;
  Waker waker_;
  StopSignals* stop_signals_ = nullptr;
  LoadGauge gauge_;
  ServerCounters counters_;  // outlives the connections: the pool ends before the loop
  // Set while the listener rests after accept ran out of descriptors or memory.
  std::optional<Clock::time_point> accept_resumes_;
  bool accept_failing_ = false;  // an accept failed so; no accept has succeeded since
  bool at_limit_ = false;        // the set filled up, and has had no room since
  bool refusing_ = false;        // a peer outside the allow list was refused, none let in since
  bool heap_to_return_ = false;  // something happened since the heap was last given back
  std::size_t handshakes_ = 0;   // connections not closed whose handshake is not done
  // The first deadline among those, as of the latest pass.
  std::optional<Clock::time_point> handshake_due_;
  // The pass's entries of connections whose TLS stream holds requests (Connection::buffered).
  std::vector<std::size_t> buffered_entries_;
  // By connection, during a pass: its read was handed on and is not yet collected or settled.
  std::vector<bool> reads_out_;
  // Entries 1.. of the poll set, in order; null for one closed during the current pass.
  std::vector<std::shared_ptr<Connection>> connections_;
  // The connections not closed: connections_ less the entries a pass closed, which stay
  // until the compaction after it.
  std::size_t live_ = 0;
  std::string receive_buffer_;
  // The wait itself, on an epoll set: the loop says what to watch, it reports what came.
  EventLoop events_;
};

}  // namespace kv

#endif  // KV_SERVER_CONNECTION_LOOP_H_
