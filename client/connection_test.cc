// Tests of Client and ShardedClient against stand-in servers on 127.0.0.1: framing of answers
// split anywhere, closes, resets, timeouts, pipelines in both directions at once, and a
// server that is down among several.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/test_port.h"
#include "client/kvclient.h"
#include "message/message.h"

namespace kv::client {
namespace {

using std::chrono::milliseconds;

std::string Answer(std::string_view key, std::string_view value, std::string_view message) {
  return GenerateXML(key, value, message, "resp");
}

const std::string kSuccess = Answer("", "", "Success");

// The far end of one connection of a stand-in server. Every wait ends when the server stops,
// and none lasts longer than a few seconds, so a faulty client fails a test, never hangs it.
class Peer {
 public:
  Peer(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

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

  // Makes the close of this connection a reset.
  void ResetOnClose() {
    const linger abortive{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }

 private:
  // One receive into the framer; false at the end of the stream, on an error, or once the
  // server stops or 10 seconds pass without bytes.
  bool Receive() {
    for (int waited = 0; waited < 10000 && !stopping_; waited += 50) {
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
  MessageFramer framer_;
};

// A server on 127.0.0.1 (on `port`, or one of the system's choice) that runs `handler` for each
// connection, one after another, on a thread of its own; the connection is closed when the
// handler returns. Stops and joins in the destructor.
class FakeServer {
 public:
  using Handler = std::function<void(Peer&)>;

  explicit FakeServer(Handler handler, std::uint16_t port = 0) : handler_(std::move(handler)) {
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
      Peer peer(connection.get(), stopping_);
      handler_(peer);
    }
  }

  Handler handler_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

using testing_support::DeadPort;

Client Connected(const FakeServer& server, Options options = {}) {
  Client client(options);
  const Result result = client.Connect("127.0.0.1", server.port());
  EXPECT_TRUE(result.ok()) << result.detail;
  return client;
}

TEST(ClientTest, TakesAnswersSplitAtEveryPoint) {
  const std::string found = Answer("apple", "red", "");
  // The answer of request i is sent in two pieces, cut after i + 1 bytes, with a pause.
  FakeServer server([&](Peer& peer) {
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

TEST(ClientTest, PipelineTakesAnswersThatArriveTogetherOrSplit) {
  const std::string answers = kSuccess + Answer("k", "v", "") + Answer("", "", "Does not exist");
  FakeServer server([&](Peer& peer) {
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

TEST(ClientTest, NetworkFailuresCloseTheConnection) {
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
    FakeServer server(c.handler);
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
TEST(ClientTest, PipelineToAServerThatHasGoneFails) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    FakeServer server([reset](Peer& peer) {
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

TEST(ClientTest, AnAnswerToNoRequestEndsTheConnection) {
  FakeServer server([](Peer& peer) {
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

TEST(ClientTest, ConnectReportsWhatFailed) {
  const std::uint16_t dead = DeadPort();
  Client client;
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
  FakeServer server([](Peer& peer) {
    peer.ReadRequests(1);
    peer.Write(kSuccess);
  });
  result = client.Connect("localhost", server.port());
  EXPECT_TRUE(result.ok()) << result.detail;
  EXPECT_EQ(client.Del("k").status, Status::kSuccess);
}

TEST(ClientTest, ConnectGivesUpAfterItsTimeout) {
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
  Client client({.connect_timeout = milliseconds(200)});
  const auto start = std::chrono::steady_clock::now();
  const Result result = client.Connect("127.0.0.1", ntohs(address.sin_port));
  const auto took = std::chrono::steady_clock::now() - start;
  if (result.ok()) GTEST_SKIP() << "this system completed the handshake despite a full queue";
  EXPECT_EQ(result.error_number, ETIMEDOUT) << result.detail;
  EXPECT_GE(took, milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ClientTest, LocalChecksAreNotSent) {
  std::atomic<std::size_t> seen{0};
  FakeServer server([&](Peer& peer) {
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

TEST(ClientTest, PipelineKeepsTheAnswersBeforeAFailure) {
  FakeServer server([](Peer& peer) {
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
TEST(ClientTest, PipelineSendsAndReadsAtOnce) {
  constexpr std::size_t kRequests = 20000;
  const std::string value(2000, 'v');
  const std::string found = Answer("k", value, "");
  FakeServer server([&](Peer& peer) {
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
  RecordingServer()
      : server_([this](Peer& peer) {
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
        }) {}

  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> keys() {
    const std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> keys_;
  FakeServer server_;
};

TEST(ShardedClientTest, EachKeyGoesToItsServer) {
  RecordingServer first, second;
  ShardedClient client({{"127.0.0.1", first.port()}, {"127.0.0.1", second.port()}});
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
                                          "127.0.0.1:" + std::to_string(second.port())};
  EXPECT_EQ(client.ServerFor("apple"), PlaceKey("apple", names));
}

TEST(ShardedClientTest, AServerThatIsDownFailsOnlyItsKeys) {
  RecordingServer up;
  const std::uint16_t dead = DeadPort();
  ShardedClient client({{"127.0.0.1", dead}, {"127.0.0.1", up.port()}});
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
TEST(ShardedClientTest, PipelinesToAllServersRunAtOnce) {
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
  FakeServer first(handler(0)), second(handler(1));
  ShardedClient client({{"127.0.0.1", first.port()}, {"127.0.0.1", second.port()}},
                       {.operation_timeout = milliseconds(3000)});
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
TEST(ShardedClientTest, AServerIsTriedAgain) {
  const std::uint16_t port = DeadPort();
  ShardedClient client({{"127.0.0.1", port}});
  EXPECT_EQ(client.Get("k").status, Status::kNetworkError);
  // Up now; it answers one request per connection, then closes it.
  FakeServer server(
      [](Peer& peer) {
        if (peer.ReadRequests(1).size() == 1) peer.Write(kSuccess);
      },
      port);
  EXPECT_EQ(client.Del("k").status, Status::kSuccess);
  const Result broken = client.Del("k");
  EXPECT_EQ(broken.status, Status::kNetworkError);
  EXPECT_TRUE(broken.error_number == ECONNRESET || broken.error_number == EPIPE) << broken.detail;
  EXPECT_EQ(client.Del("k").status, Status::kSuccess);
}

TEST(ShardedClientTest, WithoutServersEveryRequestFails) {
  ShardedClient client({});
  EXPECT_EQ(client.Get("k").status, Status::kNetworkError);
  const std::vector<Request> requests(2, Request{Op::kPut, "k", "v"});
  const std::vector<Result> results = client.Pipeline(requests);
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[1].status, Status::kNetworkError);
}

}  // namespace
}  // namespace kv::client
