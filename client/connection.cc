// Client: one blocking connection to one server over a non-blocking socket, driven by poll so
// that every wait has a deadline and sending never waits on a receive buffer left full; in the
// clear or through a TLS stream.
#include "client/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/socket.h"
#include "base/tls.h"
#include "client/kvclient.h"
#include "message/message.h"

namespace kv::client {

using internal::Clock;
using internal::Deadline;
using internal::DeadlineAfter;
using internal::NetworkError;
using internal::WaitFor;

namespace {

// Call and Exchange loop over Step, while a pipeline alternates PipelineRun's Prepare and Advance;
// both routes end in Transfer, which turns poll's revents into sends and receives. Received bytes
// gather in the connection's framer, and Judge turns its oldest complete answer into a Result.
// Answers are matched to requests by order alone, so an answer that nothing awaits ends the
// connection. A network failure while requests are under way resets connection_, and later
// requests report ENOTCONN until Connect succeeds again.
constexpr std::size_t kReadSize = 64 * 1024;
// A pipeline encodes requests ahead of the socket up to about this many bytes.
constexpr std::size_t kSendAhead = 256 * 1024;

// The poll timeout until `deadline`: -1 for none, 0 once it has passed.
int PollTimeout(const Deadline& deadline) {
  if (!deadline) return -1;
  // Rounds up: with 0.4 ms left, truncation would give a timeout of 0, and WaitFor would spin
  // through polls that return at once until the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // The clamp keeps the count within an int. WaitFor polls again while the deadline is still
  // ahead, so an hour (3,600,000 ms) takes four polls: three of 1,000,000 ms and one of 600,000.
  return left.count() > 1000 * 1000 ? 1000 * 1000 : static_cast<int>(left.count());
}

std::string ErrorText(int error) { return std::strerror(error); }

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

Result Succeeded() {
  Result result;
  result.status = Status::kSuccess;
  return result;
}

// "address:port" in dotted notation, followed by the host argument in quotes when that was
// written otherwise (a host name, or a form such as "127.1").
std::string Endpoint(std::string_view host, in_addr address, std::uint16_t port) {
  const std::string dotted = DottedAddress(address);
  std::string endpoint = dotted + ":" + std::to_string(port);
  if (host != dotted) endpoint += " (" + Quoted(host) + ")";
  return endpoint;
}

// WaitFor on one descriptor: the events that came, 0 on timeout, or -1 with errno set.
int WaitForOne(int fd, short events, const Deadline& deadline) {
  pollfd entry{fd, events, 0};
  // With a single descriptor a positive count means that its revents are not zero, so the events
  // cannot be mistaken for a timeout.
  const int ready = WaitFor(std::span(&entry, 1), deadline);
  return ready <= 0 ? ready : entry.revents;
}

}  // namespace

namespace internal {

Deadline DeadlineAfter(std::chrono::milliseconds timeout) {
  // No deadline becomes a poll timeout of -1, so an option of zero means waiting without limit,
  // not giving up at once.
  if (timeout.count() <= 0) return std::nullopt;
  return Clock::now() + timeout;
}

int WaitFor(std::span<pollfd> fds, const Deadline& deadline) {
  while (true) {
    // The timeout is worked out anew on each pass, so that interrupting signals do not lengthen
    // the whole wait.
    const int ready = poll(fds.data(), fds.size(), PollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && deadline && Clock::now() < *deadline) continue;  // cut short by the clamp
    return ready;
  }
}

Result NetworkError(int error, std::string detail) {
  Result result;
  result.status = Status::kNetworkError;
  result.error_number = error;
  result.detail = std::move(detail);
  return result;
}

}  // namespace internal

// recv is given size() as its limit, so the buffer must keep its full length. If it were cleared,
// recv would be asked for 0 bytes and return 0, which ReceiveAll takes for a close.
Client::Connection::Connection() : read_buffer(kReadSize, '\0') {}

Client::Connection::~Connection() {
  if (tls && !tls_failed_) tls->Close();
}

// Looks only at what the framer already holds, without reading the socket. It has meaning only
// when no answer is awaited: before a request is sent, or after TakeAnswers has taken all it can.
std::optional<Result> Client::Connection::Unsolicited() const {
  if (framer.ready() == 0) return std::nullopt;
  return NetworkError(EPROTO, "the server at " + endpoint + " sent an answer to no request");
}

Result Client::Connection::Judge(Op op) {
  Frame frame = *framer.Next();
  Result result;
  // An oversized frame is not parsed: its text becomes the detail. The connection stays open.
  if (frame.oversized) {
    result.status = Status::kUnexpectedAnswer;
    result.detail = std::move(frame.text);
    return result;
  }
  result = ReadAnswer(op, frame.text);
  framer.Recycle(std::move(frame.text));
  return result;
}

short Client::Connection::Events(std::string_view pending) const {
  const bool send = !pending.empty() && !send_wants_read_;
  return static_cast<short>(POLLIN | (send || receive_wants_write_ ? POLLOUT : 0));
}

Result Client::Connection::TimedOut(std::string_view pending) const {
  return NetworkError(
      ETIMEDOUT, (pending.empty() ? "could not receive from " : "could not send to ") + endpoint +
                     ": " + ErrorText(ETIMEDOUT));
}

std::optional<Result> Client::Connection::Transfer(std::string_view& pending, short ready) {
  if (broken) return std::exchange(broken, std::nullopt);
  const short send_on = send_wants_read_ ? POLLIN : POLLOUT;
  const short receive_on = receive_wants_write_ ? POLLOUT : POLLIN;
  if (!pending.empty() && (ready & (send_on | POLLERR | POLLHUP)) != 0) {
    if (std::optional<Result> failure = Send(pending)) {
      // Answers that came before the failure still count.
      Receive();
      broken.reset();
      return failure;
    }
  }
  if ((ready & (receive_on | POLLERR | POLLHUP)) != 0) return Receive();
  return std::nullopt;
}

std::optional<Result> Client::Connection::Step(std::string_view& pending,
                                               const Deadline& deadline) {
  // Checked before the wait, so that a failure already known is not held up by poll.
  if (broken) return std::exchange(broken, std::nullopt);
  const int ready = WaitForOne(socket.get(), Events(pending), deadline);
  if (ready < 0) {
    // Saved first, because building the message may change errno.
    const int error = errno;
    return NetworkError(error, "could not wait for " + endpoint + ": " + ErrorText(error));
  }
  if (ready == 0) return TimedOut(pending);
  return Transfer(pending, static_cast<short>(ready));
}

std::optional<Result> Client::Connection::SendAndAwait(std::string_view request,
                                                       const Deadline& deadline) {
  while (!request.empty() || framer.ready() == 0) {
    if (std::optional<Result> failure = Step(request, deadline)) return failure;
  }
  return std::nullopt;
}

std::optional<Result> Client::Connection::Send(std::string_view& pending) {
  if (tls) {
    std::size_t sent = 0;
    const TlsStatus status = tls->Write(pending, &sent);
    pending.remove_prefix(sent);
    send_wants_read_ = status == TlsStatus::kWantRead;
    if (status != TlsStatus::kFailed) return std::nullopt;
    return TlsFailure("could not send to ");
  }
  std::size_t sent = 0;
  const SendStatus status = SendSome(socket.get(), pending, sent);
  const int error = errno;
  pending.remove_prefix(sent);
  if (status != SendStatus::kFailed) return std::nullopt;
  return NetworkError(error, "could not send to " + endpoint + ": " + ErrorText(error));
}

// A failure that follows complete answers is kept in `broken` until they have been taken.
std::optional<Result> Client::Connection::Receive() {
  std::optional<Result> failure = ReceiveAll();
  if (failure && framer.ready() > 0) {
    broken = std::move(failure);
    return std::nullopt;
  }
  return failure;
}

// Receives until the socket has nothing more for now or an answer is complete.
std::optional<Result> Client::Connection::ReceiveAll() {
  if (tls) return ReceiveAllTls();
  while (true) {
    const ssize_t received = recv(socket.get(), read_buffer.data(), read_buffer.size(), 0);
    if (received > 0) {
      framer.Feed(std::string_view(read_buffer.data(), static_cast<std::size_t>(received)));
      // Reads no further than the answers: what follows them (a close, a reset) is for the
      // next request to find, as its send or its receive.
      if (framer.ready() > 0) return std::nullopt;
      continue;
    }
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (received == 0) {
      std::string detail = "the server at " + endpoint + " closed the connection";
      if (framer.holds_partial()) detail += " in the middle of a response";
      return NetworkError(ECONNRESET, std::move(detail));
    }
    const int error = errno;
    return NetworkError(error, "could not receive from " + endpoint + ": " + ErrorText(error));
  }
}

// Reads until the stream has nothing more for now: unlike the socket's, its reads end with
// the record, and plaintext it still holds shows in no poll, so reading cannot stop once an
// answer is complete. A close or a failure after complete answers waits in `broken` for the
// next request, as the next receive in the clear would find it.
std::optional<Result> Client::Connection::ReceiveAllTls() {
  while (true) {
    std::size_t got = 0;
    const TlsStatus status = tls->Read(read_buffer.data(), read_buffer.size(), &got);
    receive_wants_write_ = status == TlsStatus::kWantWrite;
    switch (status) {
      case TlsStatus::kDone:
        if (got > 0) {
          framer.Feed(std::string_view(read_buffer.data(), got));
          continue;
        }
        {
          std::string detail = "the server at " + endpoint + " closed the connection";
          if (framer.holds_partial()) detail += " in the middle of a response";
          return NetworkError(ECONNRESET, std::move(detail));
        }
      case TlsStatus::kWantRead:
      case TlsStatus::kWantWrite:
        return std::nullopt;
      case TlsStatus::kFailed:
        return TlsFailure("could not receive from ");
    }
  }
}

// A failure of the system (a reset, a broken pipe) reads as it does in the clear; one of TLS
// itself says so.
Result Client::Connection::TlsFailure(std::string_view doing) {
  tls_failed_ = true;
  const int error = tls->error_number();
  return NetworkError(error, std::string(doing) + endpoint + ": " +
                                 (error == EPROTO ? "TLS error: " : "") + tls->error());
}

namespace {

// Connects a fresh non-blocking socket to `address`. Returns the socket, or the errno of the
// failure; `no_socket` tells that the socket itself could not be made.
struct Attempt {
  UniqueFd socket;
  int error = 0;
  bool no_socket = false;
};

Attempt ConnectTo(in_addr address, std::uint16_t port, const Deadline& deadline) {
  Attempt attempt;
  attempt.socket = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!attempt.socket.valid()) {
    attempt.error = errno;
    attempt.no_socket = true;
    return attempt;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr = address;
  if (connect(attempt.socket.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) ==
      0) {
    return attempt;
  }
  if (errno != EINPROGRESS) {
    attempt.error = errno;
    return attempt;
  }
  const int ready = WaitForOne(attempt.socket.get(), POLLOUT, deadline);
  if (ready <= 0) {
    attempt.error = ready == 0 ? ETIMEDOUT : errno;
    return attempt;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(attempt.socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  attempt.error = error;
  return attempt;
}

// Runs the client's side of a TLS handshake on the connected non-blocking `fd` until it is
// done, it fails or `deadline` passes; the stream on success, else `failure` says why,
// naming `endpoint`. The server's certificate must name `host`.
std::unique_ptr<TlsStream> Handshake(const TlsContext& context, int fd, std::string_view host,
                                     const std::string& endpoint, const Deadline& deadline,
                                     Result& failure) {
  const std::string failed = "TLS handshake with " + endpoint + " failed: ";
  std::unique_ptr<TlsStream> stream = TlsStream::Connect(context, fd, host);
  if (!stream) {
    failure = NetworkError(ENOMEM, failed + "could not make a TLS stream");
    return nullptr;
  }
  while (true) {
    short wanted = 0;
    switch (stream->Handshake()) {
      case TlsStatus::kDone:
        return stream;
      case TlsStatus::kWantRead:
        wanted = POLLIN;
        break;
      case TlsStatus::kWantWrite:
        wanted = POLLOUT;
        break;
      case TlsStatus::kFailed:
        failure = NetworkError(stream->error_number(), failed + stream->error());
        return nullptr;
    }
    const int ready = WaitForOne(fd, wanted, deadline);
    if (ready <= 0) {
      const int error = ready == 0 ? ETIMEDOUT : errno;
      failure = NetworkError(error, failed + ErrorText(error));
      return nullptr;
    }
  }
}

Result NotConnected() { return NetworkError(ENOTCONN, "not connected to a server"); }

}  // namespace

Client::Client(Options options) : options_(options) {}
// Defaulted here because the unique_ptr needs the complete Connection type to destroy one, and
// kvclient.h is included before that type is defined.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// Tells only whether a connection is held. A server that has closed it since the last request is
// noticed at the next one.
bool Client::connected() const { return connection_ != nullptr; }

Result Client::Connect(std::string_view host, std::uint16_t port) {
  connection_.reset();
  ResolveFailure unresolved;
  const std::vector<in_addr> addresses = ResolveIPv4(host, &unresolved);
  if (addresses.empty()) {
    return NetworkError(unresolved.error, "could not connect to " + Quoted(host) + " port " +
                                              std::to_string(port) +
                                              ": bad address: " + unresolved.Reason());
  }
  Result failure;
  for (const in_addr& candidate : addresses) {
    const Deadline deadline = DeadlineAfter(options_.connect_timeout);
    Attempt attempt = ConnectTo(candidate, port, deadline);
    if (attempt.no_socket) {
      return NetworkError(attempt.error, "could not create a socket: " + ErrorText(attempt.error));
    }
    if (attempt.error != 0) {
      failure =
          NetworkError(attempt.error, "could not connect to " + Endpoint(host, candidate, port) +
                                          ": " + ErrorText(attempt.error));
      continue;
    }
    // Requests are small writes followed by a wait: send each at once.
    SetNoDelay(attempt.socket.get());
    std::string endpoint = Endpoint(host, candidate, port);
    std::unique_ptr<TlsStream> stream;
    if (options_.tls) {
      stream = Handshake(*options_.tls, attempt.socket.get(), host, endpoint, deadline, failure);
      if (!stream) continue;
    }
    connection_ = std::make_unique<Connection>();
    connection_->socket = std::move(attempt.socket);
    connection_->tls = std::move(stream);
    connection_->endpoint = std::move(endpoint);
    return Succeeded();
  }
  return failure;
}

Result Client::Exchange(std::string_view request_text, std::string& answer_text) {
  if (!connection_) return NotConnected();
  if (std::optional<Result> failure =
          connection_->SendAndAwait(request_text, DeadlineAfter(options_.operation_timeout))) {
    connection_.reset();
    return std::move(*failure);
  }
  std::optional<Frame> frame = connection_->framer.Next();
  answer_text = std::move(frame->text);
  return Succeeded();
}

Result Client::Put(std::string_view key, std::string_view value) {
  return Call(Op::kPut, key, value);
}

Result Client::Get(std::string_view key) { return Call(Op::kGet, key, ""); }

Result Client::Del(std::string_view key) { return Call(Op::kDel, key, ""); }

Result Client::Call(Op op, std::string_view key, std::string_view value) {
  if (std::optional<Result> settled = CheckLocally(op, key, value)) return std::move(*settled);
  if (!connection_) return NotConnected();
  if (std::optional<Result> failure = connection_->Unsolicited()) {
    connection_.reset();
    return std::move(*failure);
  }
  const Deadline deadline = DeadlineAfter(options_.operation_timeout);
  std::string& request = connection_->request_buffer;
  request.clear();
  AppendRequest(op, key, value, request);
  if (std::optional<Result> failure = connection_->SendAndAwait(request, deadline)) {
    connection_.reset();
    return std::move(*failure);
  }
  return connection_->Judge(op);
}

std::vector<Result> Client::Pipeline(std::span<const Request> requests) {
  std::vector<Result> results(requests.size());
  std::vector<std::size_t> positions(requests.size());
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  PipelineRun run(*this, requests, std::move(positions), results);
  PipelineRun::RunAll(std::span(&run, 1), DeadlineAfter(options_.operation_timeout),
                      PipelineRun::WaitWording::kEndpoint);
  return results;
}

void Client::PipelineRun::RunAll(std::span<PipelineRun> runs, const Deadline& deadline,
                                 WaitWording wording) {
  std::vector<pollfd> waits;
  std::vector<PipelineRun*> waiting;
  while (true) {
    waits.clear();
    waiting.clear();
    for (PipelineRun& run : runs) {
      if (run.Prepare()) continue;
      waits.push_back({run.fd(), run.events(), 0});
      waiting.push_back(&run);
    }
    if (waits.empty()) return;
    const int ready = WaitFor(waits, deadline);
    const int error = errno;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      PipelineRun& run = *waiting[i];
      if (ready == 0) {
        run.Fail(run.Timeout());
      } else if (ready < 0) {
        const std::string waited = wording == WaitWording::kEndpoint
                                       ? " for " + run.client_.connection_->endpoint
                                       : std::string();
        run.Fail(NetworkError(error, "could not wait" + waited + ": " + ErrorText(error)));
      } else if (waits[i].revents != 0) {
        run.Advance(waits[i].revents);
      }
    }
  }
}

Client::PipelineRun::PipelineRun(Client& client, std::span<const Request> requests,
                                 std::vector<std::size_t> positions, std::span<Result> results)
    : client_(client), requests_(requests), positions_(std::move(positions)), results_(results) {
  // An answer waiting before anything is sent belongs to no request of this run.
  if (client_.connection_) {
    if (std::optional<Result> failure = client_.connection_->Unsolicited()) Fail(*failure);
  }
}

bool Client::PipelineRun::Prepare() {
  if (finished_) return true;
  // Encodes requests while little is waiting to be sent.
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  }
  const std::unique_ptr<Connection>& connection = client_.connection_;
  // The limit is checked before encoding, so with 262,143 bytes waiting one more request is still
  // encoded whole. Without a connection nothing is added to out_, and a single pass settles every
  // position.
  while (encoded_ < positions_.size() && out_.size() - out_sent_ < kSendAhead) {
    const std::size_t position = positions_[encoded_];
    const Request& request = requests_[position];
    if (std::optional<Result> settled = CheckLocally(request.op, request.key, request.value)) {
      results_[position] = std::move(*settled);
    } else if (!connection) {
      results_[position] = NotConnected();
    } else {
      AppendRequest(request.op, request.key, request.value, out_);
      // Pushed in the order of the bytes in out_, which is the order in which TakeAnswers pairs
      // the answers.
      awaited_.push_back(position);
    }
    ++encoded_;
  }
  if (!connection) {
    finished_ = true;
    return true;
  }
  // Must precede the Unsolicited check: once it returns, an answer still in the framer is one that
  // no request awaits.
  TakeAnswers();
  if (std::optional<Result> failure = connection->Unsolicited()) {
    Fail(*failure);
    return true;
  }
  finished_ =
      encoded_ == positions_.size() && out_sent_ == out_.size() && answered_ == awaited_.size();
  if (!finished_ && connection->broken) {
    // The answers before the failure are taken; the rest will not come.
    Fail(*std::exchange(connection->broken, std::nullopt));
  }
  return finished_;
}

// Valid only after Prepare has returned false; once a run has failed, connection_ is null.
int Client::PipelineRun::fd() const { return client_.connection_->socket.get(); }

short Client::PipelineRun::events() const { return client_.connection_->Events(Pending()); }

Result Client::PipelineRun::Timeout() const { return client_.connection_->TimedOut(Pending()); }

// The view points into out_, so the next Prepare, which may clear or extend that string,
// invalidates it.
std::string_view Client::PipelineRun::Pending() const {
  return std::string_view(out_).substr(out_sent_);
}

void Client::PipelineRun::Advance(short ready) {
  std::string_view pending = Pending();
  const std::size_t before = pending.size();
  std::optional<Result> failure = client_.connection_->Transfer(pending, ready);
  // Transfer cuts sent bytes off the front of the view: 100 before and 30 after adds 70. This is
  // counted even when it returns a failure.
  out_sent_ += before - pending.size();
  if (failure) {
    // Answers that arrived before the failure keep their results.
    TakeAnswers();
    Fail(*failure);
  }
}

void Client::PipelineRun::TakeAnswers() {
  Connection& connection = *client_.connection_;
  while (connection.framer.ready() > 0 && answered_ < awaited_.size()) {
    const std::size_t position = awaited_[answered_++];
    results_[position] = connection.Judge(requests_[position].op);
  }
}

void Client::PipelineRun::Fail(const Result& failure) {
  // Say requests 0, 1, 2 and 4 were sent, 3 was settled locally and two answers came: awaited_ is
  // {0, 1, 2, 4} and answered_ is 2, so 2 and 4 get the failure and 3 keeps its result.
  for (std::size_t i = answered_; i < awaited_.size(); ++i) results_[awaited_[i]] = failure;
  answered_ = awaited_.size();
  for (; encoded_ < positions_.size(); ++encoded_) {
    const std::size_t position = positions_[encoded_];
    const Request& request = requests_[position];
    // Requests not yet encoded are still checked, so an invalid one gets the same result as on a
    // working connection.
    std::optional<Result> settled = CheckLocally(request.op, request.key, request.value);
    results_[position] = settled ? std::move(*settled) : failure;
  }
  client_.connection_.reset();
  finished_ = true;
}

}  // namespace kv::client
