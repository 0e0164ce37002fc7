// The event loop of one kvbench thread.
#include "bench/kvbench/driver.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace kv::bench {
namespace {

using Clock = std::chrono::steady_clock;

// A clear-text read shorter than this is taken as having drained the socket, so the size also sets
// when ReadClear goes back to epoll.
constexpr std::size_t kReceiveBytes = 256 * 1024;
constexpr int kMaxEvents = 64;
// The wait is bounded so that the loops wake up on a silent network and can compare the clock with
// their stall limits; a stall is thus noticed up to about a second late.
constexpr int kWaitMs = 1000;
// A phase gives up when nothing arrives for this long while requests are in flight.
constexpr auto kStallLimit = std::chrono::seconds(30);
// Handshakes are given up when none of them moves on for this long.
constexpr auto kHandshakeStallLimit = std::chrono::seconds(10);
constexpr std::size_t kShownBytes = 160;

// At most kShownBytes of `bytes`, with control bytes as \xNN, for an error line.
std::string Shorten(std::string_view bytes) {
  // The limit counts input bytes, not shown characters: 160 zero bytes come out as 640 characters.
  std::string shown;
  for (const char byte : bytes.substr(0, kShownBytes)) {
    if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\n') {
      shown += "\\n";
    } else if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) {
      // An escape is four characters and the terminator. Bytes from 0x80 up are not escaped, which
      // is why the tests go through unsigned char: as a signed char they would be below 0x20.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(byte));
      shown += escaped;
    } else {
      shown += byte;
    }
  }
  if (bytes.size() > kShownBytes) shown += "... (" + std::to_string(bytes.size()) + " bytes)";
  return shown;
}

}  // namespace

// Takes over the sockets. `first_connection` is the number of the first one among the connections
// of the whole run, so a connection's seed and its share of the keys follow from its global index
// and not from its place in this driver.
Driver::Driver(const Workload& workload, std::vector<UniqueFd> sockets,
               std::size_t first_connection, std::uint64_t seed)
    : workload_(workload),
      options_(*workload.options),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      receive_buffer_(kReceiveBytes) {
  connections_.reserve(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const std::size_t index = first_connection + i;
    Connection& connection = connections_.emplace_back(
        std::move(sockets[i]), index, ConnectionSeed(seed, index), options_.protocol);
    // Connections are dealt to the servers in turn, and `peers` counts those that share this one's
    // server. With 10 connections and 3 servers, connection 7 has server 1 and rank 2, and its
    // peers are (10 - 1 + 2) / 3 = 3, namely connections 1, 4 and 7.
    if (workload_.split) {
      const std::size_t servers = workload_.split->names.size();
      connection.server = index % servers;
      connection.rank = index / servers;
      connection.peers = (options_.connections - connection.server + servers - 1) / servers;
    }
  }
  // The sockets stay open here; Handshake and Run each test the epoll set again and report it.
  if (!epoll_.valid()) return;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    // Events carry the position in connections_, not the descriptor or the global index; every
    // later change of the watch has to store the same number.
    event.data.u64 = i;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connections_[i].fd.get(), &event) != 0) {
      connections_[i].fd.reset();  // reported as a closed connection when the run starts
    }
  }
}

// The body runs before the members are destroyed, so each TLS stream is closed while its
// descriptor is still open. Connections that went through Fail have neither any more and are
// passed over.
Driver::~Driver() {
  for (Connection& connection : connections_) {
    if (connection.tls && connection.fd.valid()) connection.tls->Close();
  }
}

// Brings all connections through their TLS handshakes side by side and returns the first failure
// as text, or nothing on success or when the workload has no TLS. It has to come before Run for a
// TLS workload: Flush and Receive choose between TLS and clear text by whether connection.tls is
// set.
std::optional<std::string> Driver::Handshake() {
  if (!workload_.tls) return std::nullopt;
  const auto failure = [&](const Connection& connection, std::string_view why) {
    return "connection " + std::to_string(connection.index) + " to " + ServerName(connection) +
           ": TLS handshake: " + std::string(why);
  };
  if (!epoll_.valid()) return std::string("no epoll set could be created");
  for (Connection& connection : connections_) {
    if (!connection.fd.valid()) return failure(connection, "the socket cannot be watched");
    connection.tls = TlsStream::Connect(*workload_.tls, connection.fd.get(), HostOf(connection));
    if (!connection.tls) return failure(connection, "no TLS stream could be made");
  }

  // Each step goes on with one handshake and watches what it waits for. A finished
  // connection is watched for nothing until all are done: what a server sends after its
  // handshake (session tickets) waits in the socket for the run's first read.
  std::size_t pending = connections_.size();
  const auto watch = [&](std::size_t i, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    // EPOLL_CTL_MOD replaces the whole event, so the index must be given again along with the
    // mask.
    event.data.u64 = i;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connections_[i].fd.get(), &event);
  };
  const auto step = [&](std::size_t i) -> std::optional<std::string> {
    Connection& connection = connections_[i];
    switch (connection.tls->Handshake()) {
      case TlsStatus::kDone:
        watch(i, 0);
        // Counted once per connection, because the loop below does not step a connection whose
        // handshake is done.
        --pending;
        break;
      case TlsStatus::kWantRead:
        watch(i, EPOLLIN);
        break;
      case TlsStatus::kWantWrite:
        watch(i, EPOLLOUT);
        break;
      case TlsStatus::kFailed:
        return failure(connection, connection.tls->error());
    }
    return std::nullopt;
  };
  // In TLS the client speaks first, so each handshake needs one step before there is anything for
  // epoll to report.
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    if (std::optional<std::string> failed = step(i)) return failed;
  }
  std::vector<epoll_event> events(kMaxEvents);
  // One clock serves all the handshakes: a slow one is not given up while others still move, and
  // events on finished connections do not reset it.
  Clock::time_point last_step = Clock::now();
  while (pending > 0) {
    const int ready = ::epoll_wait(epoll_.get(), events.data(), kMaxEvents, kWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::string("epoll_wait: ") + std::strerror(errno);
    bool stepped = false;
    for (int i = 0; i < ready; ++i) {
      // A finished connection still reports an error or a hang-up; it is the run's to see.
      const std::size_t index = events[i].data.u64;
      if (connections_[index].tls->handshake_done()) continue;
      if (std::optional<std::string> failed = step(index)) return failed;
      stepped = true;
    }
    const Clock::time_point now = Clock::now();
    if (stepped) {
      last_step = now;
    } else if (now - last_step >= kHandshakeStallLimit) {
      for (const Connection& connection : connections_) {
        if (!connection.tls->handshake_done()) {
          // The text repeats the value of kHandshakeStallLimit and must change with it. Only the
          // first unfinished connection is named.
          return failure(connection, "no answer from the server for 10 s");
        }
      }
    }
  }
  // This restores the mask set by the constructor. The steps above changed it without touching
  // writable_wanted, so WatchWritable would otherwise skip changes on the strength of a stale
  // record.
  for (std::size_t i = 0; i < connections_.size(); ++i) watch(i, EPOLLIN);
  return std::nullopt;
}

// Runs one phase to its end and hands its result over. Each connection first fills its pipeline;
// from then on responses drive new requests until NextRequest has none left. `budget` is shared by
// all connections of this driver and does not limit the prefill. Connections outlive the phase, so
// one that failed stays closed in the next.
PhaseResult Driver::Run(Phase phase, std::uint64_t budget) {
  phase_ = phase;
  budget_ = budget;
  result_ = PhaseResult{};
  const std::size_t servers = workload_.split ? workload_.split->names.size() : 1;
  result_.server_requests.assign(servers, 0);
  result_.server_errors.assign(servers, 0);
  progress_.store(0, std::memory_order_relaxed);
  // The sequence numbers a connection's steps through the keys within one phase; the prefill
  // relies on its starting at 0 to reach the first keys.
  for (Connection& connection : connections_) connection.sequence = 0;
  result_.start = Clock::now();

  if (!epoll_.valid()) {
    AddError("no epoll set could be created");
    // Closing them all makes the loop below report each one and send nothing, so in_flight_ stays
    // 0 and the phase ends at once.
    for (Connection& connection : connections_) {
      connection.tls.reset();
      connection.fd.reset();
    }
  }
  for (Connection& connection : connections_) {
    if (!connection.fd.valid()) {
      AddError("connection " + std::to_string(connection.index) + " is closed", &connection);
      continue;
    }
    Refill(connection);
  }

  // Every response leads to the next request of its connection, so the phase is over once
  // nothing is in flight.
  std::vector<epoll_event> events(kMaxEvents);
  Clock::time_point last_arrival = Clock::now();
  // in_flight_ is the sum of the connections' in_flight queues. Refill adds to it, TakeResponses
  // and Fail subtract; if one of them missed a request, this loop would end early or wait until
  // the stall limit.
  while (in_flight_ > 0) {
    const int ready = ::epoll_wait(epoll_.get(), events.data(), kMaxEvents, kWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      const std::string why = std::string("epoll_wait: ") + std::strerror(errno);
      // Idle connections are failed too, each with one error; those already closed are ignored by
      // Fail.
      for (Connection& connection : connections_) Fail(connection, why);
      break;
    }
    if (ready == 0) {
      // The limit is tested only after a wait that brought no event at all.
      if (Clock::now() - last_arrival < kStallLimit) continue;
      for (Connection& connection : connections_) {
        if (!connection.in_flight.empty()) Fail(connection, "no response for 30 s");
      }
      break;
    }
    const std::uint64_t before = result_.requests;
    for (int i = 0; i < ready; ++i) {
      Connection& connection = connections_[events[i].data.u64];
      if (!connection.fd.valid()) continue;
      // epoll reports errors and hang-ups whether asked for or not. They go to the read, which
      // obtains the actual error or the end of the stream and fails the connection with it.
      if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) Receive(connection);
      if (connection.fd.valid() && (events[i].events & EPOLLOUT)) {
        // A TLS read can be the one waiting for room in the socket, so it is taken up again before
        // the queued output. It may fail the connection, hence the second test of the descriptor.
        if (connection.read_wants_write) Receive(connection);
        if (connection.fd.valid()) Flush(connection);
      }
    }
    // Requests lost in Fail count here as well as answered ones. Bytes of a response that is still
    // incomplete do not move last_arrival.
    if (result_.requests != before) {
      last_arrival = Clock::now();
      progress_.store(result_.requests, std::memory_order_relaxed);
    }
  }
  result_.end = Clock::now();
  progress_.store(result_.requests, std::memory_order_relaxed);
  return std::move(result_);
}

// Chooses the connection's next request, or nothing when its share of the prefill is done or the
// budget is spent. It moves the sequence, the budget and the random generator on, so a request it
// returns has to be sent.
std::optional<Driver::Request> Driver::NextRequest(Connection& connection) {
  const std::uint64_t key_space = options_.key_space;
  const std::uint64_t connections = options_.connections;
  const KeySplit* const split = workload_.split;
  if (phase_ == Phase::kPrefill) {
    if (split) {
      const std::vector<std::uint64_t>& keys = split->keys[connection.server];
      // Connections of one server interleave over that server's key list: with 3 peers, rank 2
      // takes slots 2, 5, 8 and so on. The slots of the peers are disjoint and together cover the
      // list.
      const std::uint64_t slot = connection.sequence * connection.peers + connection.rank;
      if (slot >= keys.size()) return std::nullopt;
      ++connection.sequence;
      return Request{Op::kPut, keys[slot]};
    }
    // Each connection steps through the key space by the number of connections. With 4 connections
    // and 10 keys, connection 1 puts keys 1, 5 and 9 and stops at 13.
    const std::uint64_t key = connection.sequence * connections + connection.index;
    if (key >= key_space) return std::nullopt;
    ++connection.sequence;
    return Request{Op::kPut, key};
  }
  if (budget_ == 0) return std::nullopt;
  --budget_;
  // The key this connection deleted last is put back before anything else is drawn. The put is
  // paid from the budget like any request; if the budget ends right after the delete, the key
  // stays noted beyond the phase.
  if (connection.reput) {
    const std::uint64_t key = *connection.reput;
    connection.reput.reset();
    return Request{Op::kPut, key};
  }
  const std::uint64_t weights =
      std::uint64_t{options_.put_weight} + options_.get_weight + options_.del_weight;
  // The weights lie end to end on one range: with put 1, get 8 and delete 1, a pick of 0 is a put,
  // 1 to 8 a get and 9 a delete.
  const std::uint64_t pick = connection.rng.Below(weights);
  const Op op = pick < options_.put_weight                         ? Op::kPut
                : pick < options_.put_weight + options_.get_weight ? Op::kGet
                                                                   : Op::kDel;
  if (key_space == 0) {
    // With several servers, the connection skips the new keys that belong to the others.
    std::uint64_t number = 0;
    // A key space of 0 means a new key number for every request, gets and deletes included. The
    // sequence also advances over the numbers skipped, so none of them is tried again in this
    // phase.
    do {
      number =
          NewKeyNumber(workload_.run_tag, connection.index, connections, connection.sequence++);
    } while (split &&
             ServerOfKey(number, options_.one_length, split->names, key_) != connection.server);
    return Request{op, number};
  }
  std::uint64_t key = 0;
  if (split) {
    const std::vector<std::uint64_t>& keys = split->keys[connection.server];
    key = keys[connection.rng.Below(keys.size())];
  } else {
    key = connection.rng.Below(key_space);
  }
  // At most one key waits to be put back, since the next request drawn on this connection is that
  // put.
  if (op == Op::kDel) connection.reput = key;
  return Request{op, key};
}

// Tops the connection up to `pipeline` requests in flight and sends them together. New requests go
// behind output that is still unsent. The final Flush can fail the connection, so callers must
// look at its descriptor before using it again.
void Driver::Refill(Connection& connection) {
  std::size_t added = 0;
  while (connection.in_flight.size() < options_.pipeline) {
    const std::optional<Request> request = NextRequest(connection);
    if (!request) break;
    KeyName(request->key, options_.one_length, key_);
    if (request->op == Op::kPut) ValueFor(request->key, options_.value_bytes, value_);
    AppendRequest(options_.protocol, request->op, key_, value_, connection.output);
    // Deletes of other connections may take any key away for a while.
    const bool must_exist =
        request->op == Op::kGet && options_.protocol != Protocol::kEcho &&
        options_.del_weight == 0 &&
        (workload_.prefilled || (workload_.registry && workload_.registry->Contains(request->key)));
    // must_exist is settled now, not when the response comes: a put confirmed in between must not
    // turn a miss that was legitimate at sending into an error.
    connection.in_flight.push_back({request->op, must_exist, request->key, {}});
    ++added;
  }
  if (added == 0) return;
  in_flight_ += added;
  // The clock is read once for the whole batch, after the requests are built and before they are
  // sent. Building them is thus left out of the latency, while time spent waiting in `output` for
  // a full socket is part of it.
  const Clock::time_point now = Clock::now();
  for (auto it = connection.in_flight.end() - static_cast<std::ptrdiff_t>(added);
       it != connection.in_flight.end(); ++it) {
    it->sent = now;
  }
  Flush(connection);
}

// Sends what is queued from output_sent on. When the socket is full the rest stays queued, and the
// writable event brings Run back here.
void Driver::Flush(Connection& connection) {
  if (connection.tls) {
    FlushTls(connection);
    return;
  }
  switch (SendSome(connection.fd.get(), connection.output, connection.output_sent)) {
    case SendStatus::kAll:
      break;
    case SendStatus::kWouldBlock:
      WatchWritable(connection, true);
      return;
    case SendStatus::kFailed:
      Fail(connection, std::string("send: ") + std::strerror(errno));
      return;
  }
  // The buffer is emptied only once all of it is sent; until then output_sent marks the place to
  // go on from.
  connection.output.clear();
  connection.output_sent = 0;
  // A socket with room is writable nearly all the time, so leaving the watch on would wake the
  // loop without any work to do.
  WatchWritable(connection, false);
}

void Driver::FlushTls(Connection& connection) {
  // Cleared before each attempt, so the flag stands only if this write again has to wait for
  // input.
  connection.write_wants_read = false;
  switch (connection.tls->Write(connection.output, &connection.output_sent)) {
    case TlsStatus::kDone:
      break;
    case TlsStatus::kWantWrite:
      WatchWritable(connection, true);
      return;
    case TlsStatus::kWantRead:
      // Readable is always watched; the next read goes on with this write.
      connection.write_wants_read = true;
      return;
    case TlsStatus::kFailed:
      Fail(connection, "TLS write: " + connection.tls->error());
      return;
  }
  connection.output.clear();
  connection.output_sent = 0;
  // A read may still be waiting for room in the socket; the watch then has to stay although the
  // output is gone.
  WatchWritable(connection, connection.read_wants_write);
}

// Reads, settles the responses and then sends as many new requests as were answered, as far as
// NextRequest has any.
void Driver::Receive(Connection& connection) {
  if (!(connection.tls ? ReadTls(connection) : ReadClear(connection))) return;
  if (connection.reader.broken()) {
    Fail(connection, "a response that cannot be read");
    return;
  }
  Refill(connection);
  // Refill flushes only when it added requests. A TLS write that waited for input must go on even
  // if it added none, or the rest of the output would never leave.
  if (connection.write_wants_read && connection.fd.valid()) Flush(connection);
}

// Reads until the socket is drained. False means that the connection has been failed and must not
// be used further; true says nothing about whether a response was complete.
bool Driver::ReadClear(Connection& connection) {
  for (;;) {
    const ssize_t received =
        ::recv(connection.fd.get(), receive_buffer_.data(), receive_buffer_.size(), 0);
    if (received > 0) {
      connection.reader.Feed(
          std::string_view(receive_buffer_.data(), static_cast<std::size_t>(received)));
      // All responses completed by one recv share one arrival time, so the checking of earlier
      // ones does not add to the latency of later ones.
      TakeResponses(connection, Clock::now());
      if (!connection.fd.valid()) return false;
      // A short read has most likely drained the socket; epoll reports whatever is left.
      if (static_cast<std::size_t>(received) < receive_buffer_.size()) return true;
      continue;
    }
    if (received == 0) {
      // An end of the stream counts as an error even when no request is in flight.
      Fail(connection, "connection closed by the server");
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    Fail(connection, std::string("recv: ") + std::strerror(errno));
    return false;
  }
}

bool Driver::ReadTls(Connection& connection) {
  connection.read_wants_write = false;
  // One record at most per call (the buffer holds the largest), while the stream holds more
  // than the socket shows: it reads ahead, so one read of the socket may bring many records.
  // What stays in the socket is reported by epoll.
  for (;;) {
    std::size_t got = 0;
    switch (connection.tls->Read(receive_buffer_.data(), receive_buffer_.size(), &got)) {
      case TlsStatus::kDone:
        // A finished read of no bytes is how the stream shows its end.
        if (got == 0) {
          Fail(connection, "connection closed by the server");
          return false;
        }
        connection.reader.Feed(std::string_view(receive_buffer_.data(), got));
        TakeResponses(connection, Clock::now());
        if (!connection.fd.valid()) return false;
        // Bytes the stream has already taken from the socket raise no epoll event. Returning while
        // some are pending could leave responses lying there until the phase stalls.
        if (!connection.tls->has_pending()) return true;
        continue;
      case TlsStatus::kWantRead:
        return true;
      case TlsStatus::kWantWrite:
        // Run calls Receive again on the writable event when this flag is set.
        connection.read_wants_write = true;
        WatchWritable(connection, true);
        return true;
      case TlsStatus::kFailed:
        Fail(connection, "TLS read: " + connection.tls->error());
        return false;
    }
  }
}

// Responses carry no request number here: each one is matched with the oldest request in flight,
// so the server has to answer a connection's requests in order.
void Driver::TakeResponses(Connection& connection, Clock::time_point arrival) {
  while (const std::optional<std::string_view> response = connection.reader.Next()) {
    if (connection.in_flight.empty()) {
      // This records two errors, the stray response and the connection's failure, since Fail finds
      // no lost request to count.
      AddError("response without a request: " + Shorten(*response), &connection);
      Fail(connection, "responses out of step with the requests");
      return;
    }
    const InFlight request = connection.in_flight.front();
    connection.in_flight.pop_front();
    --in_flight_;
    ++result_.requests;
    ++result_.server_requests[connection.server];
    result_.latency.Record(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(arrival - request.sent).count()));

    KeyName(request.key, options_.one_length, key_);
    // The expected value is made again from the key instead of being kept with each request in
    // flight. Gets need it, and under the echo protocol puts do too, because their own bytes come
    // back.
    if (request.op != Op::kDel &&
        (request.op == Op::kGet || options_.protocol == Protocol::kEcho)) {
      ValueFor(request.key, options_.value_bytes, value_);
    }
    const Verdict verdict = CheckResponse(options_.protocol, request.op, key_, value_, *response);
    if (verdict == Verdict::kOk) {
      // A key enters the registry only after its put was accepted, so a get sent from then on may
      // insist on finding it, provided the workload has no deletes.
      if (request.op == Op::kPut && workload_.registry) workload_.registry->Mark(request.key);
    } else if (verdict == Verdict::kMiss && !request.must_exist) {
      ++result_.misses;
    } else {
      const char* name = request.op == Op::kPut ? "put " : request.op == Op::kGet ? "get " : "del ";
      AddError(std::string(name) + key_ + ": " +
                   (verdict == Verdict::kMiss ? "not found, though stored before: "
                                              : "unexpected response: ") +
                   Shorten(*response),
               &connection);
    }
  }
}

// Closes the connection and writes off its requests. They count as requests and as errors, so the
// totals still add up, but no latency is recorded for them. Calling it again for a closed
// connection does nothing.
void Driver::Fail(Connection& connection, const std::string& why) {
  if (!connection.fd.valid()) return;
  const std::size_t lost = connection.in_flight.size();
  in_flight_ -= lost;
  result_.requests += lost;
  result_.server_requests[connection.server] += lost;
  const std::string server =
      workload_.split ? " to " + workload_.split->names[connection.server] : std::string();
  AddError("connection " + std::to_string(connection.index) + server + ": " + why + " (" +
               std::to_string(lost) + " requests unanswered)",
           &connection);
  // Every lost request is an error; the connection's own error is one of them, if any.
  const std::uint64_t more = lost > 0 ? lost - 1 : 0;
  result_.errors += more;
  result_.server_errors[connection.server] += more;
  connection.in_flight.clear();
  connection.output.clear();
  connection.output_sent = 0;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.fd.get(), nullptr);
  // The stream works on the descriptor, so it is dropped first.
  connection.tls.reset();
  connection.fd.reset();
}

// Every error is counted, but only the first kErrorSamples descriptions are kept. Without a
// connection the error is charged to no server.
void Driver::AddError(std::string description, const Connection* connection) {
  ++result_.errors;
  if (connection) ++result_.server_errors[connection->server];
  if (result_.samples.size() < kErrorSamples) result_.samples.push_back(std::move(description));
}

void Driver::WatchWritable(Connection& connection, bool wanted) {
  // The last mask is remembered to spare a system call on each flush that changes nothing. Reading
  // stays watched in both cases.
  if (connection.writable_wanted == wanted) return;
  epoll_event event{};
  event.events = wanted ? EPOLLIN | EPOLLOUT : EPOLLIN;
  // The index is worked out from the address, so `connection` must be the element of connections_
  // itself and not a copy.
  event.data.u64 = static_cast<std::uint64_t>(&connection - connections_.data());
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection.fd.get(), &event);
  connection.writable_wanted = wanted;
}

// The same server number indexes options_.servers here and split->names elsewhere, so the two
// lists must keep the same order.
const std::string& Driver::HostOf(const Connection& connection) const {
  return workload_.split ? options_.servers[connection.server].host : options_.host;
}

std::string Driver::ServerName(const Connection& connection) const {
  return workload_.split ? options_.servers[connection.server].name()
                         : options_.host + ":" + std::to_string(options_.port);
}

}  // namespace kv::bench
