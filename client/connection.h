// The inside of kv::client::Client, shared by the library's own files: the established
// connection, and a pipeline that an outside poll loop can advance, so that ShardedClient
// drives the pipelines of several servers in one wait. Not part of the library's interface.
#ifndef KV_CLIENT_CONNECTION_H_
#define KV_CLIENT_CONNECTION_H_

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/tls.h"
#include "client/kvclient.h"
#include "message/message.h"

namespace kv::client {
namespace internal {

using Clock = std::chrono::steady_clock;
// When a wait ends; none: as long as the system lets it last.
using Deadline = std::optional<Clock::time_point>;

// The deadline `timeout` from now; none for a timeout of zero or less.
Deadline DeadlineAfter(std::chrono::milliseconds timeout);

// Waits for `events` on `fds` until `deadline`, filling in their revents. Returns the number
// of descriptors with events, 0 once the deadline has passed, or -1 with errno set.
int WaitFor(std::span<pollfd> fds, const Deadline& deadline);

Result NetworkError(int error, std::string detail);

}  // namespace internal

// The socket of an established connection, the TLS stream over it if the client speaks TLS,
// and what has been received on it. The socket is non-blocking; every wait goes through poll.
// Over TLS every byte goes through the stream, which may need the socket's other direction
// for a while (a read that must write, a write that must read); Events and Transfer account
// for that. Not thread-safe.
struct Client::Connection {
  UniqueFd socket;
  std::unique_ptr<TlsStream> tls;  // over `socket`, handshake done; null in the clear
  std::string endpoint;  // "address:port" (and the host as given), for the details of failures
  MessageFramer framer;
  std::string read_buffer;
  std::string request_buffer;    // the request text of the latest Put, Get or Del
  std::optional<Result> broken;  // a failure that came after answers still waiting in framer

  Connection();
  // Over TLS, sends a close_notify if the socket takes it at once (unless the stream failed).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A failure when an answer is waiting that no request asked for: the answers would no
  // longer match the requests.
  std::optional<Result> Unsolicited() const;

  // Takes the oldest complete answer and judges it as one to `op`. REQUIRES: framer.ready().
  Result Judge(Op op);

  // The poll events to wait for while `pending` is still to be sent.
  short Events(std::string_view pending) const;

  // Sends what the socket takes of `pending` (removing it) and receives what has arrived into
  // the framer, as `ready` (the revents of a poll for Events()) allows; sending goes first, so
  // that a send on a connection that has gone reports that. Returns a failure, after which the
  // connection is unusable.
  std::optional<Result> Transfer(std::string_view& pending, short ready);

  // Waits (until `deadline`) for Transfer to be possible, then transfers.
  std::optional<Result> Step(std::string_view& pending, const internal::Deadline& deadline);

  // Steps until all of `request` is sent and an answer is complete in the framer (one that
  // was already there counts). Returns a failure, after which the connection is unusable.
  std::optional<Result> SendAndAwait(std::string_view request, const internal::Deadline& deadline);

  // The failure of a wait that ended at its deadline.
  Result TimedOut(std::string_view pending) const;

 private:
  std::optional<Result> Send(std::string_view& pending);
  std::optional<Result> Receive();
  std::optional<Result> ReceiveAll();
  std::optional<Result> ReceiveAllTls();
  // The failure of the stream's last call, worded as `doing` ("could not send to") and the
  // endpoint.
  Result TlsFailure(std::string_view doing);

  bool send_wants_read_ = false;      // the stream's last write waits for the socket to read
  bool receive_wants_write_ = false;  // the stream's last read waits for it to write
  bool tls_failed_ = false;           // the stream has failed: no close_notify
};

// One pipeline on one client's connection, advanced by its owner's poll loop: Prepare, then
// (unless it is finished) poll for events() on fd() and pass the revents to Advance, or Fail
// it when the deadline has passed. Writes the result of requests[i] into results[i] for every
// i in `positions`. Requests that CheckLocally settles are not sent; after a network error
// the requests not yet answered get it, and the client's connection is closed. REQUIRES: the
// client, the requests, positions and results outlive the run. Not thread-safe.
class Client::PipelineRun {
 public:
  PipelineRun(Client& client, std::span<const Request> requests, std::vector<std::size_t> positions,
              std::span<Result> results);

  // Encodes requests ahead of the socket and takes the answers that have arrived. Returns
  // true once every request of the run has its result.
  bool Prepare();

  int fd() const;
  short events() const;

  // Transfers as `ready` (the revents of the poll) allows.
  void Advance(short ready);

  // Ends the run: every request without a result gets `failure` (or its certain local result).
  void Fail(const Result& failure);

  // The encoded bytes not yet sent.
  std::string_view Pending() const;

  // The failure of a run whose deadline has passed.
  Result Timeout() const;

  // How a failed wait is worded: naming the run's endpoint (one connection waited on) or not
  // (one wait for the connections of several servers).
  enum class WaitWording { kEndpoint, kNoEndpoint };

  // Drives every run of `runs` to its end, all of them in one poll a round, so that they work
  // at once: each Prepare, one wait for the unfinished, Advance where events came. When
  // `deadline` passes every unfinished run gets its Timeout; when the wait itself fails, the
  // failure worded as `wording` says.
  static void RunAll(std::span<PipelineRun> runs, const internal::Deadline& deadline,
                     WaitWording wording);

 private:
  void TakeAnswers();

  Client& client_;
  std::span<const Request> requests_;
  std::vector<std::size_t> positions_;
  std::span<Result> results_;
  std::size_t encoded_ = 0;           // positions encoded (or settled) so far
  std::vector<std::size_t> awaited_;  // positions sent, in order; answered up to `answered_`
  std::size_t answered_ = 0;
  std::string out_;  // encoded requests; the first `out_sent_` bytes are sent
  std::size_t out_sent_ = 0;
  bool finished_ = false;
};

}  // namespace kv::client

#endif  // KV_CLIENT_CONNECTION_H_
