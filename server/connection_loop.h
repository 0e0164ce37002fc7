// The server's connection loop: one thread that waits on poll, accepts connections, receives
// their bytes and hands every complete request to its connection, whose jobs answer it on the
// worker pool.
//
// The poll set is the listening socket (entry 0) followed by the open connections in the
// order they were accepted, at most `max_entries` entries in all. While the set is full the
// listening socket is not polled, so further clients wait in the listen backlog. A connection
// with too many requests waiting is not read until its jobs catch up; one whose answers wait
// for the peer to read them is polled for room to send instead of being read. A connection
// whose peer has closed stays in the set, unread, until its last answer is sent.
//
// Console lines, on the console's progress stream unless marked as error lines:
//   "---------------------------------------"       before every wait
//   "  poll() failed" (error line) / "  poll() timed out.  End program."   the loop ends
//   "  Error! revents = <n>"                          an entry reports more than it was polled for
//   "  Listening socket is readable", "  New incoming connection - <fd>",
//   "  accept() failed" (error line)                  the accept burst
//   "  Descriptor <fd> is readable", "  <n> bytes received", "  Connection closed",
//   "  recv() failed" (error line)                    receiving
//   "  send() failed" (error line)                    a job's send failed; the connection closes
#ifndef KV_SERVER_CONNECTION_LOOP_H_
#define KV_SERVER_CONNECTION_LOOP_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "pool/thread_pool.h"
#include "server/connection.h"
#include "server/console.h"
#include "server/waker.h"

namespace kv {

struct LoopSettings {
  int idle_timeout_ms = 30000;        // a wait this long without any event ends the loop
  std::size_t max_entries = 200;      // the listening socket and the connections
  std::size_t max_waiting = 64;       // requests a connection may have waiting while it is read
  std::size_t receive_size = 264000;  // bytes taken by one receive
};

// Not thread-safe: Run and CloseAll belong to one thread. The pool, cache and console must
// outlive the loop; the pool must be destroyed before the loop is.
class ConnectionLoop {
 public:
  // `listener` is a listening, non-blocking socket that stays owned by the caller.
  ConnectionLoop(int listener, ThreadPool& pool, Cache& cache, Console& console,
                 LoopSettings settings = {});

  // 0 if the loop is ready to run, otherwise the error that kept it from getting the
  // descriptor that workers wake it with; it must then not be run.
  int setup_error() const { return waker_.valid() ? 0 : waker_.error(); }

  // Runs wait-and-serve cycles until a wait times out or fails. Requires setup_error() == 0.
  void Run();

  // Lets go of every connection; each descriptor closes once no job holds it any more.
  void CloseAll() { connections_.clear(); }

  // Connections in the poll set.
  std::size_t connection_count() const { return connections_.size(); }

 private:
  void AcceptBurst();
  void Receive(std::size_t index);
  void Close(std::size_t index, bool drop_waiting);
  // A connection's unsent answers, on POLLOUT.
  void SendUnsent(std::size_t index);
  // After a job's wake-up: reports failed sends and closes the connections that are done.
  void AttendToJobs();
  void Compact();

  const int listener_;
  ThreadPool& pool_;
  Cache& cache_;
  Console& console_;
  const LoopSettings settings_;
  Waker waker_;
  // Entries 1.. of the poll set, in order; null for one closed during the current pass.
  std::vector<std::shared_ptr<Connection>> connections_;
  std::string receive_buffer_;
};

}  // namespace kv

#endif  // KV_SERVER_CONNECTION_LOOP_H_
