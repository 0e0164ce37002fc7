// Tests of Client and ShardedClient against stand-in servers on 127.0.0.1, each run both in
// the clear and over TLS: framing of answers split anywhere, closes, resets, timeouts,
// pipelines in both directions at once, and a server that is down among several. Then what
// only TLS has: certificates that must not be trusted, a server that wants the client's, a
// handshake that never ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/test_port.h"
#include "base/tls.h"
#include "client/kvclient.h"
#include "client/test_tls_files.h"
#include "message/message.h"

namespace kv::client {
namespace {

using std::chrono::milliseconds;
using testing_support::TlsFiles;

std::string Answer(std::string_view key, std::string_view value, std::string_view message) {
  return GenerateXML(key, value, message, "resp");
}

const std::string kSuccess = Answer("", "", "Success");

// The far end of one connection of a stand-in server, in the clear or through `tls` (over a
// non-blocking socket then). Every wait ends when the server stops, and none lasts longer
// than a few seconds, so a faulty client fails a test, never hangs it.
class Peer {
 public:
  Peer(int fd, const std::atomic<bool>& stopping, TlsStream* tls = nullptr)
      : fd_(fd), stopping_(stopping), tls_(tls) {}

  // Reads until `count` requests have come whole (fewer when the client closes or the
  // waiting ends); returns their texts.
  std::vector<std::string> ReadRequests(std::size_t count) {
    std::vector<std::string> requests;
    while (requests.size() < count) {
      if (std::optional<Frame> frame = framer_.Next()) {
        requests.push_back(std::move(frame->text));
        continue;
      }
      if (!Receive()) break;
    }
    return requests;
  }

  // Sends all of `bytes`; false when the client has gone.
  bool Write(std::string_view bytes) {
    if (tls_ != nullptr) return WriteTls(bytes);
    while (!bytes.empty()) {
      const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Sends `bytes` in two pieces cut after `cut` bytes, with a pause between them, so that the
  // client reads the first piece alone.
  void WriteSplit(std::string_view bytes, std::size_t cut) {
    Write(bytes.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    Write(bytes.substr(cut));
  }

  // Waits until the client closes its end, reading and dropping what it sends.
  void WaitForClose() {
    while (Receive()) {
    }
  }

  // Makes the close of this connection a reset (without a close_notify before it).
  void ResetOnClose() {
    const linger abortive{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    reset_ = true;
  }
  bool reset() const { return reset_; }

 private:
  // Waits up to 50 ms for `events`; false once the server stops.
  bool Wait(short events) const {
    pollfd entry{fd_, events, 0};
    poll(&entry, 1, 50);
    return !stopping_;
  }

  bool WriteTls(std::string_view bytes) {
    std::size_t sent = 0;
    for (int waited = 0; waited < 10000; waited += 50) {
      const TlsStatus status = tls_->Write(bytes, &sent);
      if (status == TlsStatus::kDone) return true;
      if (status == TlsStatus::kFailed) return false;
      if (!Wait(status == TlsStatus::kWantRead ? POLLIN : POLLOUT)) return false;
    }
    return false;
  }

  // Reads what the stream has into the framer, to its kWantRead: 1 for bytes, 0 for none
  // yet, -1 at the end of the stream or on an error.
  int ReceiveTls() {
    char buffer[64 * 1024];
    bool any = false;
    while (true) {
      std::size_t got = 0;
      const TlsStatus status = tls_->Read(buffer, sizeof buffer, &got);
      if (status == TlsStatus::kDone && got > 0) {
        framer_.Feed(std::string_view(buffer, got));
        any = true;
        continue;
      }
      if (status == TlsStatus::kWantRead || status == TlsStatus::kWantWrite) return any ? 1 : 0;
      return any ? 1 : -1;
    }
  }

  // One receive into the framer; false at the end of the stream, on an error, or once the
  // server stops or 10 seconds pass without bytes.
  bool Receive() {
    for (int waited = 0; waited < 10000 && !stopping_; waited += 50) {
      if (tls_ != nullptr) {
        const int received = ReceiveTls();
        if (received != 0) return received > 0;
        Wait(POLLIN);
        continue;
      }
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, 50) == 0) continue;
      char buffer[64 * 1024];
      const ssize_t received = recv(fd_, buffer, sizeof buffer, 0);
      if (received < 0 && errno == EINTR) continue;
      if (received <= 0) return false;
      framer_.Feed(std::string_view(buffer, static_cast<std::size_t>(received)));
      return true;
    }
    return false;
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  TlsStream* tls_;
  bool reset_ = false;
  MessageFramer framer_;
};

// A server on 127.0.0.1 (on `port`, or one of the system's choice) that runs `handler` for each
// connection, one after another, on a thread of its own; the connection is closed when the
// handler returns (over TLS with a close_notify first, unless it was reset). With `tls`, each
// connection begins with the server's side of a handshake; one that fails is not handed to
// the handler, and is kept open until the client closes it, so that the client reads the
// alert. Stops and joins in the destructor.
class FakeServer {
 public:
  using Handler = std::function<void(Peer&)>;

  explicit FakeServer(Handler handler, std::shared_ptr<const TlsContext> tls = {},
                      std::uint16_t port = 0)
      : handler_(std::move(handler)), tls_(std::move(tls)) {
    listener_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_.get(), 16) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string name() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stopping_) {
      pollfd entry{listener_.get(), POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      const UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) continue;
      // Pieces of an answer go out at once, not after the client's delayed acknowledgement.
      const int on = 1;
      setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (!tls_) {
        Peer peer(connection.get(), stopping_);
        handler_(peer);
        continue;
      }
      fcntl(connection.get(), F_SETFL, fcntl(connection.get(), F_GETFL) | O_NONBLOCK);
      const std::unique_ptr<TlsStream> stream = TlsStream::Accept(*tls_, connection.get());
      Peer peer(connection.get(), stopping_, stream.get());
      if (!stream || !Handshake(*stream, connection.get())) {
        DrainUntilClosed(connection.get());
        continue;
      }
      handler_(peer);
      if (!peer.reset()) stream->Close();
    }
  }

  // Reads and drops what comes until the client closes, for a few seconds at most.
  void DrainUntilClosed(int fd) const {
    for (int waited = 0; waited < 5000 && !stopping_; waited += 50) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 50) == 0) continue;
      char buffer[4096];
      const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
      if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }

  // The server's side of the handshake, for a few seconds at most.
  bool Handshake(TlsStream& stream, int fd) const {
    for (int waited = 0; waited < 5000 && !stopping_; waited += 50) {
      const TlsStatus status = stream.Handshake();
      if (status == TlsStatus::kDone) return true;
      if (status == TlsStatus::kFailed) return false;
      pollfd entry{fd, static_cast<short>(status == TlsStatus::kWantRead ? POLLIN : POLLOUT), 0};
      poll(&entry, 1, 50);
    }
    return false;
  }

  Handler handler_;
  const std::shared_ptr<const TlsContext> tls_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

using testing_support::DeadPort;

constexpr char kNoFiles[] = "python3 and the openssl command could not make certificates";

enum class Transport { kClear, kTls };

void PrintTo(Transport transport, std::ostream* out) {
  *out << (transport == Transport::kTls ? "TLS" : "the clear");
}

std::string Name(const testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kTls ? "Tls" : "Clear";
}

// The tests of this fixture run once in the clear and once over TLS, with the same stand-in
// servers' handlers and the same expectations: the server's certificate names 127.0.0.1 and
// localhost, and the client trusts its authority.
class TransportTest : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::kTls && TlsFiles::Get() == nullptr) {
      GTEST_SKIP() << kNoFiles;
    }
  }

  static std::shared_ptr<const TlsContext> ServerTls() {
    if (GetParam() == Transport::kClear) return nullptr;
    static const std::shared_ptr<const TlsContext> context = TlsFiles::Get()->Server("server");
    return context;
  }

  static Options WithTransport(Options options) {
    if (GetParam() == Transport::kTls) {
      static const std::shared_ptr<const TlsContext> context = TlsFiles::Get()->Client();
      options.tls = context;
    }
    return options;
  }

  static FakeServer Serve(FakeServer::Handler handler) {
    return FakeServer(std::move(handler), ServerTls());
  }

  static Client Connected(const FakeServer& server, Options options = {}) {
    Client client(WithTransport(options));
    const Result result = client.Connect("127.0.0.1", server.port());
    EXPECT_TRUE(result.ok()) << result.detail;
    return client;
  }
};

class ClientTest : public TransportTest {};
class ShardedClientTest : public TransportTest {};
INSTANTIATE_TEST_SUITE_P(BothWays, ClientTest, testing::Values(Transport::kClear, Transport::kTls),
                         Name);
INSTANTIATE_TEST_SUITE_P(BothWays, ShardedClientTest,
                         testing::Values(Transport::kClear, Transport::kTls), Name);

TEST_P(ClientTest, TakesAnswersSplitAtEveryPoint) {
  const std::string found = Answer("apple", "red", "");
  // The answer of request i is sent in two pieces, cut after i + 1 bytes, with a pause.
  FakeServer server = Serve([&](Peer& peer) {
    for (std::size_t cut = 1; cut < found.size(); ++cut) {
      if (peer.ReadRequests(1).size() != 1) return;
      peer.WriteSplit(found, cut);
    }
  });
  Client client = Connected(server);
  for (std::size_t cut = 1; cut < found.size(); ++cut) {
    const Result result = client.Get("apple");
    ASSERT_EQ(result.status, Status::kSuccess) << cut << ": " << result.detail;
    EXPECT_EQ(result.value, "red");
  }
}

TEST_P(ClientTest, PipelineTakesAnswersThatArriveTogetherOrSplit) {
  const std::string answers = kSuccess + Answer("k", "v", "") + Answer("", "", "Does not exist");
  FakeServer server = Serve([&](Peer& peer) {
    for (std::size_t cut = 0; cut < answers.size(); ++cut) {
      if (peer.ReadRequests(3).size() != 3) return;
      peer.WriteSplit(answers, cut);
    }
  });
  Client client = Connected(server);
  const std::vector<Request> requests = {
      {Op::kPut, "k", "v"}, {Op::kGet, "k", ""}, {Op::kDel, "gone", ""}};
  for (std::size_t cut = 0; cut < answers.size(); ++cut) {
    const std::vector<Result> results = client.Pipeline(requests);
    ASSERT_EQ(results.size(), 3U);
    ASSERT_EQ(results[0].status, Status::kSuccess) << cut << ": " << results[0].detail;
    ASSERT_EQ(results[1].status, Status::kSuccess) << cut;
    EXPECT_EQ(results[1].value, "v");
    ASSERT_EQ(results[2].status, Status::kDoesNotExist) << cut;
  }
}

struct FailureCase {
  std::string name;
  FakeServer::Handler handler;
  int error_number;
  std::string detail;  // after "127.0.0.1:PORT", or the whole detail for a reset
};

TEST_P(ClientTest, NetworkFailuresCloseTheConnection) {
  const std::string half = kSuccess.substr(0, 60);
  const FailureCase cases[] = {
      {"closed before answering", [](Peer& peer) { peer.ReadRequests(1); }, ECONNRESET,
       "the server at {} closed the connection"},
      {"closed mid-answer",
       [&](Peer& peer) {
         peer.ReadRequests(1);
         peer.Write(half);
       },
       ECONNRESET, "the server at {} closed the connection in the middle of a response"},
      {"reset",
       [](Peer& peer) {
         peer.ReadRequests(1);
         peer.ResetOnClose();
       },
       ECONNRESET, "could not receive from {}: Connection reset by peer"},
      {"never answers", [](Peer& peer) { peer.WaitForClose(); }, ETIMEDOUT,
       "could not receive from {}: Connection timed out"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server = Serve(c.handler);
    Client client = Connected(server, {.operation_timeout = milliseconds(300)});
    const auto start = std::chrono::steady_clock::now();
    const Result result = client.Put("k", "v");
    EXPECT_EQ(result.status, Status::kNetworkError);
    EXPECT_EQ(result.error_number, c.error_number);
    std::string detail = c.detail;
    detail.replace(detail.find("{}"), 2, server.name());
    EXPECT_EQ(result.detail, detail);
    EXPECT_FALSE(client.connected());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const Result later = client.Get("k");
    EXPECT_EQ(later.status, Status::kNetworkError);
    EXPECT_EQ(later.error_number, ENOTCONN);
  }
}

// A pipeline far larger than the socket takes at once, to a server that has gone after
// answering once: the sends fail with an error (never a signal) and no request is answered.
TEST_P(ClientTest, PipelineToAServerThatHasGoneFails) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    FakeServer server = Serve([reset](Peer& peer) {
      peer.ReadRequests(1);
      peer.Write(kSuccess);
      if (reset) peer.ResetOnClose();
    });
    Client client = Connected(server);
    ASSERT_TRUE(client.Put("k", "v").ok());
    std::this_thread::sleep_for(milliseconds(20));
    // Far more than the socket takes in one send.
    const std::vector<Request> requests(40, Request{Op::kPut, "k", std::string(262144, 'v')});
    const std::vector<Result> results = client.Pipeline(requests);
    EXPECT_EQ(results[0].status, Status::kNetworkError) << results[0].detail;
    EXPECT_TRUE(results[0].error_number == ECONNRESET || results[0].error_number == EPIPE)
        << results[0].error_number << ": " << results[0].detail;
    for (const Result& result : results) EXPECT_EQ(result.status, Status::kNetworkError);
    EXPECT_FALSE(client.connected());
  }
}

TEST_P(ClientTest, AnAnswerToNoRequestEndsTheConnection) {
  FakeServer server = Serve([](Peer& peer) {
    peer.ReadRequests(1);
    peer.Write(kSuccess + kSuccess);
    peer.WaitForClose();
  });
  Client client = Connected(server);
  EXPECT_EQ(client.Put("k", "v").status, Status::kSuccess);
  const Result result = client.Get("k");
  EXPECT_EQ(result.status, Status::kNetworkError);
  EXPECT_EQ(result.error_number, EPROTO);
  EXPECT_FALSE(client.connected());
}

TEST_P(ClientTest, ConnectReportsWhatFailed) {
  const std::uint16_t dead = DeadPort();
  Client client(WithTransport({}));
  Result result = client.Connect("127.0.0.1", dead);
  EXPECT_EQ(result.status, Status::kNetworkError);
  EXPECT_EQ(result.error_number, ECONNREFUSED);
  EXPECT_EQ(result.detail,
            "could not connect to 127.0.0.1:" + std::to_string(dead) + ": Connection refused");
  EXPECT_FALSE(client.connected());

  // A name, and a form of the address other than dotted, are named beside the address.
  for (const std::string host : {"localhost", "127.1"}) {
    result = client.Connect(host, dead);
    EXPECT_EQ(result.detail, "could not connect to 127.0.0.1:" + std::to_string(dead) + " (\"" +
                                 host + "\"): Connection refused");
  }
  FakeServer server = Serve([](Peer& peer) {
    peer.ReadRequests(1);
    peer.Write(kSuccess);
  });
  result = client.Connect("localhost", server.port());
  EXPECT_TRUE(result.ok()) << result.detail;
  EXPECT_EQ(client.Del("k").status, Status::kSuccess);
}

TEST_P(ClientTest, ConnectGivesUpAfterItsTimeout) {
  // A listener whose queue is full drops further handshakes, so a connect waits.
  const UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 0), 0);
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    connect(fillers.back().get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  std::this_thread::sleep_for(milliseconds(50));
  Client client(WithTransport({.connect_timeout = milliseconds(200)}));
  const auto start = std::chrono::steady_clock::now();
  const Result result = client.Connect("127.0.0.1", ntohs(address.sin_port));
  const auto took = std::chrono::steady_clock::now() - start;
  if (result.ok()) GTEST_SKIP() << "this system completed the handshake despite a full queue";
  EXPECT_EQ(result.error_number, ETIMEDOUT) << result.detail;
  EXPECT_GE(took, milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_P(ClientTest, LocalChecksAreNotSent) {
  std::atomic<std::size_t> seen{0};
  FakeServer server = Serve([&](Peer& peer) {
    while (true) {
      const std::vector<std::string> requests = peer.ReadRequests(1);
      if (requests.empty()) return;
      ++seen;
      peer.Write(kSuccess);
    }
  });
  Client client = Connected(server);
  EXPECT_EQ(client.Put("a,b", "v").status, Status::kInvalidKey);
  EXPECT_EQ(client.Get(std::string(257, 'k')).status, Status::kOversizedKey);
  EXPECT_EQ(client.Put("k", "a</Value>").status, Status::kUnsendable);
  const std::vector<Request> requests = {{Op::kPut, "k", "v"},
                                         {Op::kPut, "", "v"},
                                         {Op::kPut, "k", std::string(262145, 'v')},
                                         {Op::kDel, "k", ""}};
  const std::vector<Result> results = client.Pipeline(requests);
  ASSERT_EQ(results.size(), 4U);
  EXPECT_EQ(results[0].status, Status::kSuccess);
  EXPECT_EQ(results[1].status, Status::kInvalidKey);
  EXPECT_EQ(results[2].status, Status::kOversizedValue);
  EXPECT_EQ(results[3].status, Status::kSuccess);
  EXPECT_EQ(seen, 2U);
}

TEST_P(ClientTest, PipelineKeepsTheAnswersBeforeAFailure) {
  FakeServer server = Serve([](Peer& peer) {
    peer.ReadRequests(2);
    peer.Write(kSuccess + Answer("", "", "Does not exist"));
  });
  Client client = Connected(server, {.operation_timeout = milliseconds(2000)});
  const std::vector<Request> requests = {{Op::kPut, "a", "1"},
                                         {Op::kDel, "b", ""},
                                         {Op::kGet, "c", ""},
                                         {Op::kPut, "d,", "1"},
                                         {Op::kGet, "e", ""}};
  const std::vector<Result> results = client.Pipeline(requests);
  ASSERT_EQ(results.size(), 5U);
  EXPECT_EQ(results[0].status, Status::kSuccess);
  EXPECT_EQ(results[1].status, Status::kDoesNotExist);
  EXPECT_EQ(results[2].status, Status::kNetworkError);
  EXPECT_EQ(results[3].status, Status::kInvalidKey);  // certain without the server
  EXPECT_EQ(results[4].status, Status::kNetworkError);
  EXPECT_FALSE(client.connected());
}

// A server that answers each request as it reads it, and stops reading while it cannot send:
// a client that sent everything before reading would wait on it for ever, since both
// directions carry more than the sockets' buffers hold.
TEST_P(ClientTest, PipelineSendsAndReadsAtOnce) {
  constexpr std::size_t kRequests = 20000;
  const std::string value(2000, 'v');
  const std::string found = Answer("k", value, "");
  FakeServer server = Serve([&](Peer& peer) {
    for (std::size_t i = 0; i < kRequests; ++i) {
      const std::vector<std::string> request = peer.ReadRequests(1);
      if (request.size() != 1) return;
      if (!peer.Write(ParseXML(request[0]).type == "getreq" ? found : kSuccess)) return;
    }
  });
  Client client = Connected(server, {.operation_timeout = milliseconds(30000)});
  std::vector<Request> requests;
  for (std::size_t i = 0; i < kRequests; i += 2) {
    requests.push_back({Op::kPut, "k", value});
    requests.push_back({Op::kGet, "k", ""});
  }
  const std::vector<Result> results = client.Pipeline(requests);
  ASSERT_EQ(results.size(), kRequests);
  std::size_t right = 0;
  for (std::size_t i = 0; i < kRequests; i += 2) {
    right += results[i].ok() && results[i + 1].ok() && results[i + 1].value == value;
  }
  EXPECT_EQ(right, kRequests / 2) << results.back().detail;
}

// A stand-in server that answers puts "Success" and gets with the key as value, and records
// the keys it was asked about.
class RecordingServer {
 public:
  explicit RecordingServer(std::shared_ptr<const TlsContext> tls)
      : server_([this](Peer& peer) { Serve(peer); }, std::move(tls)) {}

  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> keys() {
    const std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  void Serve(Peer& peer) {
    while (true) {
      std::vector<std::string> requests = peer.ReadRequests(1);
      if (requests.empty()) return;
      const ParsedMessage request = ParseXML(requests[0]);
      {
        const std::lock_guard lock(mutex_);
        keys_.push_back(request.key);
      }
      peer.Write(request.type == "getreq" ? Answer(request.key, request.key, "") : kSuccess);
    }
  }

  std::mutex mutex_;
  std::vector<std::string> keys_;
  FakeServer server_;
};

TEST_P(ShardedClientTest, EachKeyGoesToItsServer) {
  RecordingServer first(ServerTls()), second(ServerTls());
  // Each server's certificate is checked against its own host.
  ShardedClient client({{"127.0.0.1", first.port()}, {"localhost", second.port()}},
                       WithTransport({}));
  std::vector<std::string> expected[2];
  std::vector<Request> requests;
  for (int i = 0; i < 100; ++i) {
    const std::string key = "key" + std::to_string(i);
    expected[client.ServerFor(key)].push_back(key);
    ASSERT_TRUE(client.Put(key, "v").ok());
    requests.push_back({Op::kGet, key, ""});
  }
  // The gets follow the puts, each on the server of its key.
  for (std::vector<std::string>& keys : expected) {
    const std::vector<std::string> puts = keys;
    keys.insert(keys.end(), puts.begin(), puts.end());
  }
  const std::vector<Result> results = client.Pipeline(requests);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_TRUE(results[i].ok());
    EXPECT_EQ(results[i].value, requests[i].key);
  }
  EXPECT_FALSE(expected[0].empty());
  EXPECT_FALSE(expected[1].empty());
  EXPECT_EQ(first.keys(), expected[0]);
  EXPECT_EQ(second.keys(), expected[1]);
  const std::vector<std::string> names = {"127.0.0.1:" + std::to_string(first.port()),
                                          "localhost:" + std::to_string(second.port())};
  EXPECT_EQ(client.ServerFor("apple"), PlaceKey("apple", names));
}

TEST_P(ShardedClientTest, AServerThatIsDownFailsOnlyItsKeys) {
  RecordingServer up(ServerTls());
  const std::uint16_t dead = DeadPort();
  ShardedClient client({{"127.0.0.1", dead}, {"127.0.0.1", up.port()}}, WithTransport({}));
  std::vector<Request> requests;
  std::size_t on_dead = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string key = "key" + std::to_string(i);
    const Result result = client.Get(key);
    if (client.ServerFor(key) == 0) {
      ++on_dead;
      EXPECT_EQ(result.status, Status::kNetworkError) << key;
      EXPECT_EQ(result.error_number, ECONNREFUSED) << key;
    } else {
      EXPECT_EQ(result.status, Status::kSuccess) << key << ": " << result.detail;
    }
    requests.push_back({Op::kPut, key, "v"});
  }
  ASSERT_GT(on_dead, 0U);
  ASSERT_LT(on_dead, 60U);
  // Certain outcomes stay certain while the server is down.
  const std::string invalid = [&] {
    for (int i = 0;; ++i) {
      const std::string key = "a,b" + std::to_string(i);
      if (client.ServerFor(key) == 0) return key;
    }
  }();
  EXPECT_EQ(client.Put(invalid, "v").status, Status::kInvalidKey);
  const std::vector<Result> results = client.Pipeline(requests);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const bool dead_key = client.ServerFor(requests[i].key) == 0;
    EXPECT_EQ(results[i].status, dead_key ? Status::kNetworkError : Status::kSuccess)
        << requests[i].key;
  }
}

// Each stand-in answers only once both have received all of their requests: the pipelines
// of the two servers must be under way at the same time.
TEST_P(ShardedClientTest, PipelinesToAllServersRunAtOnce) {
  std::atomic<std::size_t> expected[2] = {0, 0};
  std::atomic<int> arrived{0};
  const auto handler = [&](std::size_t server) {
    return [&, server](Peer& peer) {
      const std::size_t count = expected[server];
      if (peer.ReadRequests(count).size() != count) return;
      ++arrived;
      for (int waited = 0; arrived < 2 && waited < 5000; ++waited) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      if (arrived < 2) return;
      std::string answers;
      for (std::size_t i = 0; i < count; ++i) answers += kSuccess;
      peer.Write(answers);
      peer.WaitForClose();
    };
  };
  FakeServer first = Serve(handler(0));
  FakeServer second = Serve(handler(1));
  ShardedClient client({{"127.0.0.1", first.port()}, {"127.0.0.1", second.port()}},
                       WithTransport({.operation_timeout = milliseconds(3000)}));
  std::vector<Request> requests;
  for (int i = 0; i < 200; ++i) {
    requests.push_back({Op::kPut, "key" + std::to_string(i), "v"});
    ++expected[client.ServerFor(requests.back().key)];
  }
  ASSERT_GT(expected[0], 0U);
  ASSERT_GT(expected[1], 0U);
  const std::vector<Result> results = client.Pipeline(requests);
  for (const Result& result : results) {
    ASSERT_EQ(result.status, Status::kSuccess) << result.detail;
  }
}

// A server that was down, or whose connection broke, is tried again at the next request for
// one of its keys.
TEST_P(ShardedClientTest, AServerIsTriedAgain) {
  const std::uint16_t port = DeadPort();
  ShardedClient client({{"127.0.0.1", port}}, WithTransport({}));
  EXPECT_EQ(client.Get("k").status, Status::kNetworkError);
  // Up now; it answers one request per connection, then closes it.
  FakeServer server(
      [](Peer& peer) {
        if (peer.ReadRequests(1).size() == 1) peer.Write(kSuccess);
      },
      ServerTls(), port);
  EXPECT_EQ(client.Del("k").status, Status::kSuccess);
  const Result broken = client.Del("k");
  EXPECT_EQ(broken.status, Status::kNetworkError);
  EXPECT_TRUE(broken.error_number == ECONNRESET || broken.error_number == EPIPE) << broken.detail;
  EXPECT_EQ(client.Del("k").status, Status::kSuccess);
}

TEST_P(ShardedClientTest, WithoutServersEveryRequestFails) {
  ShardedClient client({});
  EXPECT_EQ(client.Get("k").status, Status::kNetworkError);
  const std::vector<Request> requests(2, Request{Op::kPut, "k", "v"});
  const std::vector<Result> results = client.Pipeline(requests);
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[1].status, Status::kNetworkError);
}

// A stand-in that answers a put of key k with Success, a get of k with the value "value of k",
// a get of "absent" or a delete of "absent" with Does not exist, a delete with Success, and
// anything else with an answer no request has; over either transport the results are these.
TEST_P(ClientTest, AnswersAreTheSameOverEitherTransport) {
  FakeServer server = Serve([](Peer& peer) {
    while (true) {
      const std::vector<std::string> requests = peer.ReadRequests(1);
      if (requests.empty()) return;
      const ParsedMessage request = ParseXML(requests[0]);
      std::string answer;
      if (request.key == "absent") {
        answer = Answer("", "", "Does not exist");
      } else if (request.type == "getreq") {
        answer = Answer(request.key, "value of " + request.key, "");
      } else if (request.type == "putreq" || request.type == "delreq") {
        answer = kSuccess;
      } else {
        answer = Answer("", "", "Who knows");
      }
      if (!peer.Write(answer)) return;
    }
  });
  Client client = Connected(server);
  struct Case {
    Op op;
    std::string key;
    std::string value;
    Status status;
    std::string got;  // the value of a get that found its key
  };
  const std::string large(200000, 'v');
  const Case cases[] = {
      {Op::kPut, "apple", "red", Status::kSuccess, ""},
      {Op::kPut, "large", large, Status::kSuccess, ""},
      {Op::kGet, "apple", "", Status::kSuccess, "value of apple"},
      {Op::kGet, "absent", "", Status::kDoesNotExist, ""},
      {Op::kDel, "apple", "", Status::kSuccess, ""},
      {Op::kDel, "absent", "", Status::kDoesNotExist, ""},
      {Op::kPut, "a,b", "v", Status::kInvalidKey, ""},  // settled without the server
  };
  std::vector<Request> requests;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Result result = c.op == Op::kPut   ? client.Put(c.key, c.value)
                          : c.op == Op::kGet ? client.Get(c.key)
                                             : client.Del(c.key);
    EXPECT_EQ(result.status, c.status) << result.detail;
    EXPECT_EQ(result.value, c.got);
    requests.push_back({c.op, c.key, c.value});
  }
  // The same requests pipelined, many times over, so that answers share records.
  std::vector<Request> many;
  for (int i = 0; i < 50; ++i) many.insert(many.end(), requests.begin(), requests.end());
  const std::vector<Result> results = client.Pipeline(many);
  ASSERT_EQ(results.size(), many.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Case& c = cases[i % std::size(cases)];
    ASSERT_EQ(results[i].status, c.status) << i << ": " << results[i].detail;
    ASSERT_EQ(results[i].value, c.got) << i;
  }

  std::string answer;
  const Result exchanged = client.Exchange("<KVMessage type=\"hello\"></KVMessage>", answer);
  ASSERT_TRUE(exchanged.ok()) << exchanged.detail;
  EXPECT_EQ(answer, Answer("", "", "Who knows"));
  EXPECT_TRUE(client.Exchange(GenerateXML("k", "", "", "getreq"), answer).ok());
  EXPECT_EQ(answer, Answer("k", "value of k", ""));
  EXPECT_TRUE(client.connected());
}

// What only TLS has: the server's certificate, the client's, and the handshake's time.
class ClientTlsTest : public testing::Test {
 protected:
  void SetUp() override {
    files_ = TlsFiles::Get();
    if (files_ == nullptr) GTEST_SKIP() << kNoFiles;
  }

  // Serves one Success per request.
  static void AnswerEach(Peer& peer) {
    while (peer.ReadRequests(1).size() == 1) {
      if (!peer.Write(kSuccess)) return;
    }
  }

  const TlsFiles* files_ = nullptr;
};

TEST_F(ClientTlsTest, TheServersCertificateMustBeTrustedAndNameTheHost) {
  struct Case {
    std::string name;
    std::string server_certificate;
    std::string client_ca;
    std::string host;
    std::string reason;  // in the detail after "failed: "; empty: the handshake succeeds
  };
  const Case cases[] = {
      {"the address", "server", "ca.pem", "127.0.0.1", ""},
      {"the name", "server", "ca.pem", "localhost", ""},
      {"another authority", "server", "other-ca.pem", "127.0.0.1",
       "certificate verify failed (unable to get local issuer certificate)"},
      {"neither the address", "elsewhere", "ca.pem", "127.0.0.1",
       "certificate verify failed (IP address mismatch)"},
      {"nor the name", "elsewhere", "ca.pem", "localhost",
       "certificate verify failed (hostname mismatch)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<const TlsContext> server_tls = files_->Server(c.server_certificate);
    const std::shared_ptr<const TlsContext> client_tls = files_->Client(c.client_ca);
    ASSERT_TRUE(server_tls && client_tls);
    FakeServer server(AnswerEach, server_tls);
    Client client({.tls = client_tls});
    const Result connected = client.Connect(c.host, server.port());
    if (c.reason.empty()) {
      ASSERT_TRUE(connected.ok()) << connected.detail;
      EXPECT_EQ(client.Put("k", "v").status, Status::kSuccess);
      continue;
    }
    EXPECT_EQ(connected.status, Status::kNetworkError);
    EXPECT_EQ(connected.error_number, EPROTO);
    const std::string endpoint =
        "127.0.0.1:" + std::to_string(server.port()) +
        (c.host == "localhost" ? std::string(" (\"localhost\")") : std::string());
    EXPECT_EQ(connected.detail, "TLS handshake with " + endpoint + " failed: " + c.reason);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.Get("k").error_number, ENOTCONN);
  }
}

// Under TLS 1.2 the server refuses within the handshake; under TLS 1.3 the client's handshake
// is done before the server has judged its certificate, and the first request finds the
// refusal. Either way it is a network error, and with the certificate all is well.
TEST_F(ClientTlsTest, AServerThatAsksForACertificateGetsOneOrRefuses) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    const std::shared_ptr<const TlsContext> server_tls = files_->Server("server", "ca.pem");
    ASSERT_TRUE(server_tls);
    SSL_CTX_set_max_proto_version(server_tls->get(), version);
    FakeServer server(AnswerEach, server_tls);

    Client with({.tls = files_->Client("ca.pem", "client")});
    ASSERT_TRUE(with.Connect("127.0.0.1", server.port()).ok());
    EXPECT_EQ(with.Put("k", "v").status, Status::kSuccess);
    with = Client();

    Client without({.operation_timeout = milliseconds(3000), .tls = files_->Client()});
    const Result connected = without.Connect("127.0.0.1", server.port());
    const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
    Result failure = connected;
    if (version == TLS1_2_VERSION) {
      EXPECT_EQ(connected.status, Status::kNetworkError);
      EXPECT_EQ(connected.detail.rfind("TLS handshake with " + endpoint + " failed: ", 0), 0U)
          << connected.detail;
    } else {
      ASSERT_TRUE(connected.ok()) << connected.detail;
      failure = without.Put("k", "v");
      EXPECT_EQ(failure.status, Status::kNetworkError);
      EXPECT_EQ(failure.detail, "could not receive from " + endpoint +
                                    ": TLS error: tlsv13 alert certificate required");
    }
    EXPECT_EQ(failure.error_number, EPROTO) << failure.detail;
    EXPECT_FALSE(without.connected());
  }
}

// A server that takes the connection and never answers the client's hello: Connect gives up
// at its timeout, as it does for a TCP connect.
TEST_F(ClientTlsTest, AHandshakeThatNeverEndsEndsAtTheConnectTimeout) {
  FakeServer silent([](Peer& peer) { peer.WaitForClose(); });
  Client client({.connect_timeout = milliseconds(300), .tls = files_->Client()});
  const auto start = std::chrono::steady_clock::now();
  const Result result = client.Connect("127.0.0.1", silent.port());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.status, Status::kNetworkError);
  EXPECT_EQ(result.error_number, ETIMEDOUT);
  EXPECT_EQ(result.detail, "TLS handshake with " + silent.name() + " failed: Connection timed out");
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(client.connected());
}

// A server in the clear answering a TLS hello with a message of its own.
TEST_F(ClientTlsTest, AServerInTheClearFailsTheHandshake) {
  FakeServer clear([](Peer& peer) {
    peer.Write(Answer("", "", "XML Error: Received unparseable message"));
    peer.WaitForClose();
  });
  Client client({.tls = files_->Client()});
  const Result result = client.Connect("127.0.0.1", clear.port());
  EXPECT_EQ(result.status, Status::kNetworkError);
  EXPECT_EQ(result.error_number, EPROTO);
  EXPECT_EQ(result.detail.rfind("TLS handshake with " + clear.name() + " failed: ", 0), 0U)
      << result.detail;
}

}  // namespace
}  // namespace kv::client
