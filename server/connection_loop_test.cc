// Tests of the connection loop over real sockets on 127.0.0.1, with a short idle timeout.
#include "server/connection_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/listener.h"
#include "store/test_data_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// A server's loop on an ephemeral port, its console captured in a file.
class LoopHarness {
 public:
  explicit LoopHarness(std::size_t workers = 2, LoopSettings settings = {.idle_timeout_ms = 2000}) {
    cache_ = Cache::cacheInit(4, 8, data_dir().string());
    pool_ = tpool_create(workers);
    console_file_.reset(std::tmpfile());
    console_ = std::make_unique<Console>(console_file_.get(), console_file_.get());
    listener_ = OpenListener(0, *console_);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    loop_ = std::make_unique<ConnectionLoop>(listener_.get(), *pool_, *cache_, *console_, settings);
  }
  ~LoopHarness() {
    if (thread_.joinable()) Finish();
  }

  ThreadPool& pool() { return *pool_; }
  fs::path data_dir() const { return dir_.data(); }

  // The loop's thread ends only in Finish, so that nothing on its way out needs a descriptor
  // while a test has none free (a sanitizer's runtime may need one to check a destructor).
  void Start() {
    thread_ = std::thread([this] {
      loop_->Run();
      ended_.store(true);
      may_exit_.wait(false);
    });
  }

  // True once Run has returned.
  bool ended() const { return ended_.load(); }

  // Waits up to `deadline` for Run to return; true if it did.
  bool WaitEnded(std::chrono::milliseconds deadline) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!ended() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ended();
  }

  std::size_t held_bytes() const { return loop_->held_bytes(); }

  // Waits for the loop to end by its idle timeout, shuts down as the server does, and returns
  // everything the console printed.
  std::string Finish() {
    may_exit_.store(true);
    may_exit_.notify_one();
    thread_.join();
    pool_->tpool_wait();
    pool_->tpool_destroy();
    loop_->CloseAll();
    console_->Flush();
    std::string text;
    std::rewind(console_file_.get());
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, console_file_.get())) > 0;) {
      text.append(chunk, n);
    }
    return text;
  }

  UniqueFd Connect() const {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Connect(fd);
    return fd;
  }

  // Connects the socket `fd`, which needs no further descriptor.
  void Connect(const UniqueFd& fd) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval timeout{.tv_sec = 20, .tv_usec = 0};  // a lost response fails instead of hanging
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

 private:
  testing_support::DataDir dir_;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<ThreadPool> pool_;
  std::unique_ptr<std::FILE, FileCloser> console_file_;
  std::unique_ptr<Console> console_;
  UniqueFd listener_;
  int port_ = 0;
  std::unique_ptr<ConnectionLoop> loop_;
  std::thread thread_;
  std::atomic<bool> ended_ = false;
  std::atomic<bool> may_exit_ = false;
};

void Send(const UniqueFd& fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// The next whole response on `fd`, or empty if the connection ends or times out first.
std::string Receive(const UniqueFd& fd, MessageFramer& framer) {
  while (framer.ready() == 0) {
    char chunk[65536];
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    framer.Feed(std::string_view(chunk, n));
  }
  return framer.Next()->text;
}

std::string Receive(const UniqueFd& fd) {
  MessageFramer framer;
  return Receive(fd, framer);
}

std::string Put(std::string_view key, std::string_view value) {
  return GenerateXML(key, value, "", "putreq");
}
std::string Get(std::string_view key) { return GenerateXML(key, "", "", "getreq"); }
std::string Status(std::string_view text) { return GenerateXML("", "", text, "resp"); }

// The descriptor numbers of the "  New incoming connection - N" lines, in order.
std::vector<int> AcceptedDescriptors(const std::string& console) {
  constexpr std::string_view kPrefix = "  New incoming connection - ";
  std::vector<int> fds;
  for (std::size_t at = 0; (at = console.find(kPrefix, at)) != std::string::npos;) {
    at += kPrefix.size();
    fds.push_back(std::stoi(console.substr(at)));
  }
  return fds;
}

TEST(ConnectionLoopTest, AcceptsWaitingClientsInOneBurst) {
  LoopHarness server;
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(server.Connect());
  server.Start();
  for (const UniqueFd& client : clients) {
    Send(client, Put("apple", "red"));
    EXPECT_EQ(Receive(client), Status("Success"));
  }
  clients.clear();
  const std::string console = server.Finish();

  const std::vector<int> fds = AcceptedDescriptors(console);
  ASSERT_EQ(fds.size(), 3u);
  const std::string burst =
      "---------------------------------------\n"
      "  Listening socket is readable\n"
      "  New incoming connection - " +
      std::to_string(fds[0]) +
      "\n"
      "  New incoming connection - " +
      std::to_string(fds[1]) +
      "\n"
      "  New incoming connection - " +
      std::to_string(fds[2]) +
      "\n"
      "---------------------------------------\n";
  EXPECT_EQ(console.substr(0, burst.size()), burst);
  EXPECT_NE(console.find("  109 bytes received\n"), std::string::npos);
  EXPECT_TRUE(console.ends_with("  poll() timed out.  End program.\n")) << console;
}

TEST(ConnectionLoopTest, TwoConnectionsClosedInOnePassLeaveTheOthersInOrder) {
  LoopHarness server;
  UniqueFd first = server.Connect();
  UniqueFd middle = server.Connect();
  UniqueFd last = server.Connect();
  first.reset();
  last.reset();
  server.Start();
  // The middle connection still works after the two others are removed around it.
  Send(middle, Put("pear", "green"));
  EXPECT_EQ(Receive(middle), Status("Success"));
  Send(middle, Get("pear"));
  EXPECT_EQ(Receive(middle), GenerateXML("pear", "green", "", "resp"));
  middle.reset();
  const std::string console = server.Finish();

  const std::vector<int> fds = AcceptedDescriptors(console);
  ASSERT_EQ(fds.size(), 3u);
  const std::string closed_first =
      "  Descriptor " + std::to_string(fds[0]) + " is readable\n  Connection closed\n";
  const std::string closed_last =
      "  Descriptor " + std::to_string(fds[2]) + " is readable\n  Connection closed\n";
  const std::size_t a = console.find(closed_first);
  const std::size_t b = console.find(closed_last);
  ASSERT_NE(a, std::string::npos) << console;
  ASSERT_NE(b, std::string::npos) << console;
  EXPECT_LT(a, b);
  EXPECT_EQ(console.substr(a, b - a).find("-----"), std::string::npos)
      << "both closed in one pass:\n"
      << console;
}

TEST(ConnectionLoopTest, FullSetLeavesFurtherClientsInTheBacklog) {
  LoopHarness server;
  server.Start();
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 199; ++i) {
    clients.push_back(server.Connect());
    Send(clients.back(), Get("k"));
    ASSERT_EQ(Receive(clients.back()), Status("Does not exist")) << i;
  }
  // The set is full: the 200th client waits in the backlog until an entry frees.
  clients.push_back(server.Connect());
  Send(clients.back(), Get("k"));
  clients.front().reset();
  EXPECT_EQ(Receive(clients.back()), Status("Does not exist"));
  clients.clear();
  const std::string console = server.Finish();

  const std::vector<int> fds = AcceptedDescriptors(console);
  ASSERT_EQ(fds.size(), 200u);
  const std::size_t freed = console.find("  Descriptor " + std::to_string(fds[0]) +
                                         " is readable\n  Connection closed\n");
  const std::size_t last_accept =
      console.rfind("  New incoming connection - " + std::to_string(fds[199]) + "\n");
  ASSERT_NE(freed, std::string::npos);
  EXPECT_LT(freed, last_accept);
}

TEST(ConnectionLoopTest, PeerResetIsReportedAndClosed) {
  LoopHarness server;
  server.Start();
  UniqueFd client = server.Connect();
  Send(client, Get("k"));
  EXPECT_EQ(Receive(client), Status("Does not exist"));
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  client.reset();  // sends a reset
  const std::string console = server.Finish();
  EXPECT_NE(console.find("  Error! revents = "), std::string::npos) << console;
  EXPECT_NE(console.find("  recv() failed: Connection reset by peer\n"), std::string::npos)
      << console;
}

TEST(ConnectionLoopTest, LateResponseNeverReachesAConnectionThatReusesTheNumber) {
  LoopHarness server(/*workers=*/1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(server.pool().tpool_add_work([released] { released.wait(); }));
  server.Start();

  // The first client's request waits behind the blocked worker while the client goes away.
  UniqueFd first = server.Connect();
  Send(first, Put("apple", "red"));
  first.reset();
  UniqueFd second = server.Connect();
  Send(second, Get("apple"));
  release.set_value();

  // The second client gets its own answer, which sees the first client's put, and nothing else.
  EXPECT_EQ(Receive(second), GenerateXML("apple", "red", "", "resp"));
  second.reset();
  const std::vector<int> fds = AcceptedDescriptors(server.Finish());
  ASSERT_EQ(fds.size(), 2u);
  EXPECT_NE(fds[0], fds[1]);
}

// A connection's number, once it has left the set, is given to the next client; that client
// is waited on and served like any other, with or without answers that wait for room first.
TEST(ConnectionLoopTest, ANumberGivenAgainAfterACloseIsServed) {
  LoopHarness server;
  server.Start();
  const std::string value(1000, 'v');
  for (int round = 0; round < 4; ++round) {
    UniqueFd client = server.Connect();
    Send(client, Put("apple", value));
    EXPECT_EQ(Receive(client), Status("Success")) << "round " << round;
    Send(client, Get("apple"));
    EXPECT_EQ(Receive(client), GenerateXML("apple", value, "", "resp")) << "round " << round;
    client.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop closes its end
  }
  std::vector<int> fds = AcceptedDescriptors(server.Finish());
  ASSERT_EQ(fds.size(), 4u);
  std::sort(fds.begin(), fds.end());
  EXPECT_NE(std::adjacent_find(fds.begin(), fds.end()), fds.end()) << "no number was reused";
}

TEST(ConnectionLoopTest, AnswersPipelinedRequestsInOrderAndSplitRequestsOnce) {
  LoopHarness server(/*workers=*/4);
  server.Start();
  UniqueFd client = server.Connect();
  std::string burst;
  for (int i = 0; i < 50; ++i) {
    burst += Put("k" + std::to_string(i), std::to_string(i)) + Get("k" + std::to_string(i));
  }
  Send(client, burst);
  MessageFramer framer;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Receive(client, framer), Status("Success")) << i;
    ASSERT_EQ(Receive(client, framer),
              GenerateXML("k" + std::to_string(i), std::to_string(i), "", "resp"))
        << i;
  }
  const std::string split = Put("big", std::string(200 * 1024, 'v'));
  for (std::size_t at = 0; at < split.size(); at += 1000) Send(client, split.substr(at, 1000));
  EXPECT_EQ(Receive(client, framer), Status("Success"));
  Send(client, Get("big"));
  EXPECT_EQ(Receive(client, framer), GenerateXML("big", std::string(200 * 1024, 'v'), "", "resp"));
  client.reset();
  server.Finish();
}

// Two workers; one is busy rewriting a large record file for one client's overwrite. Another
// client's overwrite of the same set waits for the next batch without holding the other
// worker, which goes on serving a third client's gets meanwhile.
// Set 1 (keys of 5 bytes) of `data_dir`: 1536 lines x0000.. of 64 KiB, 96 MiB to copy for each
// rewrite, so that a write of it takes a while.
void WriteSlowSet(const fs::path& data_dir) {
  std::ofstream file(data_dir / "kvstore_setid_1.csv", std::ios::binary);
  const std::string value(64 * 1024, 'v');
  char key[8];
  for (int i = 0; i < 1536; ++i) {
    std::snprintf(key, sizeof key, "x%04d,", i);
    file << key << value << '\n';
  }
  ASSERT_TRUE(file.good());
}

TEST(ConnectionLoopTest, AWriteWaitingForItsBatchHoldsNoWorker) {
  LoopHarness server(/*workers=*/2);
  WriteSlowSet(server.data_dir());
  server.Start();
  UniqueFd first = server.Connect();
  UniqueFd second = server.Connect();
  UniqueFd reader = server.Connect();
  Send(reader, Put("ab", "1"));  // set 2
  ASSERT_EQ(Receive(reader), Status("Success"));

  Send(first, Put("x0000", "new"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Send(second, Put("x0001", "new"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 20; ++i) {
    Send(reader, Get("ab"));
    ASSERT_EQ(Receive(reader), GenerateXML("ab", "1", "", "resp")) << i;
  }
  char byte;
  EXPECT_EQ(::recv(first.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), -1)
      << "the gets were served only once the rewrite was done";
  EXPECT_EQ(Receive(first), Status("Success"));
  EXPECT_EQ(Receive(second), Status("Success"));
  Send(reader, Get("x0001"));
  EXPECT_EQ(Receive(reader), GenerateXML("x0001", "new", "", "resp"));
  first.reset();
  second.reset();
  reader.reset();
  server.Finish();
}

// The peer resets while its put is still being made (its claim parked on the write): the
// answer is dropped, the write is made all the same, and its end releases the claim, so the
// loop's idle stop comes as it would with no connection.
TEST(ConnectionLoopTest, ConnectionDroppedWhileItsWriteIsMadeReleasesItsJobClaim) {
  LoopHarness server(/*workers=*/2, {.idle_timeout_ms = 300});
  WriteSlowSet(server.data_dir());
  server.Start();
  UniqueFd client = server.Connect();
  Send(client, Put("x0000", "new"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the write is under way
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  client.reset();  // sends a reset
  EXPECT_TRUE(server.WaitEnded(std::chrono::seconds(30)))
      << "the claim stayed parked after the last write of the dropped connection";
  server.Finish();
  std::ifstream record(server.data_dir() / "kvstore_setid_1.csv");
  bool found = false;
  for (std::string line; std::getline(record, line);) found = found || line == "x0000,new";
  EXPECT_TRUE(found) << "the write of the dropped connection was made";
}

// A client that asks for far more than the socket buffers hold and reads nothing yet.
class SlowReaderTest : public ::testing::Test {
 protected:
  static constexpr int kGets = 400;
  const std::string value_ = std::string(100 * 1024, 'v');

  // Stores the value and sends kGets gets of it on `client`.
  void AskWithoutReading(const UniqueFd& client) {
    MessageFramer framer;
    Send(client, Put("big", value_));
    ASSERT_EQ(Receive(client, framer), Status("Success"));
    std::string gets;
    for (int i = 0; i < kGets; ++i) gets += Get("big");
    Send(client, gets);
  }

  // Reads the kGets answers on `client`, which must all be whole and in order.
  void ReadEveryAnswer(const UniqueFd& client) {
    MessageFramer framer;
    const std::string expected = GenerateXML("big", value_, "", "resp");
    for (int i = 0; i < kGets; ++i) ASSERT_EQ(Receive(client, framer), expected) << i;
  }

  LoopHarness server_{/*workers=*/1};
};

TEST_F(SlowReaderTest, HoldsNoWorkerWhileItDoesNotRead) {
  server_.Start();
  UniqueFd slow = server_.Connect();
  AskWithoutReading(slow);
  // With the only worker waiting on the slow reader, this would never be answered.
  UniqueFd other = server_.Connect();
  Send(other, Put("k", "v") + Get("k"));
  MessageFramer framer;
  EXPECT_EQ(Receive(other, framer), Status("Success"));
  EXPECT_EQ(Receive(other, framer), GenerateXML("k", "v", "", "resp"));
  ReadEveryAnswer(slow);
  slow.reset();
  other.reset();
  server_.Finish();
}

TEST_F(SlowReaderTest, GetsEveryAnswerAfterClosingItsSendingSide) {
  server_.Start();
  UniqueFd slow = server_.Connect();
  AskWithoutReading(slow);
  ASSERT_EQ(::shutdown(slow.get(), SHUT_WR), 0);
  ReadEveryAnswer(slow);
  char byte;
  EXPECT_EQ(::recv(slow.get(), &byte, 1, 0), 0);  // then the server closes
  slow.reset();
  const std::string console = server_.Finish();
  EXPECT_EQ(console.find("send() failed"), std::string::npos) << console;
}

std::size_t Count(std::string_view text, std::string_view line) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(line, at)) != std::string_view::npos;
       at += line.size()) {
    ++count;
  }
  return count;
}

// Lowers the soft descriptor limit to the lowest free descriptor, so that the process can get
// no further one, until destroyed.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::fcntl(STDERR_FILENO, F_DUPFD, 0);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
};

UniqueFd Socket() { return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

TEST(ConnectionLoopTest, OutOfDescriptorsRestsTheListenerAndStillStopsWhenIdle) {
  using std::chrono::milliseconds;
  // Failed accepts are no network events: each episode here is shorter than the idle time.
  LoopHarness server(/*workers=*/1, {.idle_timeout_ms = 1000});
  // The loop and the worker run first (a sanitizer's runtime needs descriptors to check a
  // thread's start). No connection closes until the end, so that no descriptor frees while
  // the test has none free.
  server.Start();
  std::vector<UniqueFd> clients;
  clients.push_back(server.Connect());
  Send(clients.back(), Get("k"));
  ASSERT_EQ(Receive(clients.back()), Status("Does not exist"));

  // Each episode: clients wait in the backlog while no descriptor can be had (their sockets
  // are had before; connecting needs none); once descriptors free, they are let in and served.
  for (const int waiting : {2, 1}) {
    std::vector<UniqueFd> sockets;
    for (int i = 0; i < waiting; ++i) sockets.push_back(Socket());
    {
      const NoFreeDescriptors limit;
      for (const UniqueFd& socket : sockets) {
        server.Connect(socket);
        Send(socket, Get("k"));
      }
      std::this_thread::sleep_for(milliseconds(400));
    }
    for (UniqueFd& socket : sockets) {
      EXPECT_EQ(Receive(socket), Status("Does not exist"));
      clients.push_back(std::move(socket));
    }
  }

  // An episode that does not end: the loop stops by its idle time all the same, with the
  // client still waiting in the backlog.
  UniqueFd waiting = Socket();
  bool ended = false;
  {
    const NoFreeDescriptors limit;
    server.Connect(waiting);
    ended = server.WaitEnded(milliseconds(5000));
  }
  EXPECT_TRUE(ended) << "the loop did not stop while a client waited in the backlog";
  waiting.reset();  // if it did not, lets it stop now
  clients.clear();
  const std::string console = server.Finish();

  const std::size_t attempts = Count(console, "  Listening socket is readable\n");
  std::fprintf(stderr, "accept bursts in about 2 s, most out of descriptors: %zu\n", attempts);
  EXPECT_EQ(Count(console, "  accept() failed: Too many open files\n"), 3u)
      << "one line per episode:\n"
      << console;
  EXPECT_LT(attempts, 100u) << "the loop tried to accept again at once";
  EXPECT_TRUE(console.ends_with("  poll() timed out.  End program.\n"));
}

TEST(ConnectionLoopTest, IdleTimeCountsFromTheLastAnsweredRequest) {
  constexpr std::chrono::milliseconds kIdle(500);
  LoopHarness server(/*workers=*/1, {.idle_timeout_ms = static_cast<int>(kIdle.count())});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(server.pool().tpool_add_work([released] { released.wait(); }));
  server.Start();

  // The request waits behind the busy worker for three times the idle time.
  UniqueFd client = server.Connect();
  Send(client, Put("k", "v"));
  std::this_thread::sleep_for(3 * kIdle);
  EXPECT_FALSE(server.ended()) << "the loop stopped with a request queued";
  release.set_value();
  EXPECT_EQ(Receive(client), Status("Success"));

  // The idle time begins again with the answer.
  std::this_thread::sleep_for(kIdle / 3);
  EXPECT_FALSE(server.ended()) << "the loop stopped before the idle time after the answer";
  EXPECT_TRUE(server.WaitEnded(20 * kIdle));
  client.reset();
  const std::string console = server.Finish();
  EXPECT_EQ(Count(console, "  poll() timed out.  End program.\n"), 1u) << console;
  EXPECT_TRUE(console.ends_with("  poll() timed out.  End program.\n"));
}

// Requests held by the server while its only worker is kept busy, against small byte bounds.
// Receives are small, so that one read adds little beyond a bound: at most one request, whose
// text may take twice its length, and a receive's worth of smaller ones.
class HeldBytesTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kValue = 100 * 1024;
  static constexpr std::size_t kReceive = 16 * 1024;
  static constexpr std::size_t kOneRead = 2 * (kValue + 1024) + kReceive;
  static constexpr std::size_t kMiB = 1024 * 1024;

  static LoopSettings Bounds(std::size_t per_connection, std::size_t total) {
    return {.idle_timeout_ms = 500,
            .receive_size = kReceive,
            .max_held_per_connection = per_connection,
            .max_held_total = total};
  }

  // Puts of `count` values of kValue bytes under keys of `client`'s own.
  static std::string Puts(std::string_view client, int count) {
    std::string puts;
    for (int i = 0; i < count; ++i) {
      puts += Put(std::string(client) + std::to_string(i), std::string(kValue, 'v'));
    }
    return puts;
  }

  void HoldTheWorker(LoopHarness& server) {
    ASSERT_TRUE(server.pool().tpool_add_work([held = held_] { held.wait(); }));
  }
  void ReleaseTheWorker() { release_.set_value(); }

  // Waits until the bytes the server holds have not changed for half a second (at most 10 s);
  // returns them.
  static std::size_t SettledHeldBytes(const LoopHarness& server) {
    std::size_t last = server.held_bytes();
    auto changed = std::chrono::steady_clock::now();
    const auto deadline = changed + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline &&
           std::chrono::steady_clock::now() - changed < std::chrono::milliseconds(500)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (const std::size_t now = server.held_bytes(); now != last) {
        last = now;
        changed = std::chrono::steady_clock::now();
      }
    }
    return last;
  }

  // Waits up to 10 s for the server to hold nothing.
  static bool HoldsNothing(const LoopHarness& server) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.held_bytes() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server.held_bytes() == 0;
  }

  // A client whose sends give up after 20 s instead of blocking for ever.
  static UniqueFd Client(const LoopHarness& server) {
    UniqueFd fd = server.Connect();
    timeval timeout{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return fd;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> held_ = release_.get_future().share();
};

TEST_F(HeldBytesTest, OneConnectionIsNotReadBeyondItsBound) {
  LoopHarness server(/*workers=*/1, Bounds(1 * kMiB, 64 * kMiB));
  HoldTheWorker(server);
  server.Start();
  UniqueFd client = Client(server);
  std::thread sender([&] { Send(client, Puts("a", 30)); });

  const std::size_t held = SettledHeldBytes(server);
  std::fprintf(stderr, "held by one connection: %zu bytes (bound %zu)\n", held, 1 * kMiB);
  EXPECT_GE(held, 1 * kMiB);
  EXPECT_LE(held, 1 * kMiB + kOneRead);

  ReleaseTheWorker();
  MessageFramer framer;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Receive(client, framer), Status("Success")) << i;
  sender.join();
  EXPECT_TRUE(HoldsNothing(server)) << server.held_bytes();
  client.reset();
  server.Finish();
}

TEST_F(HeldBytesTest, AllConnectionsTogetherAreNotReadBeyondTheTotalAndAreReadAgainAfterIt) {
  constexpr int kClients = 8;
  constexpr int kPuts = 12;
  LoopHarness server(/*workers=*/1, Bounds(1 * kMiB, 2 * kMiB));
  HoldTheWorker(server);
  server.Start();
  std::vector<UniqueFd> clients;
  std::vector<std::thread> senders;
  for (int c = 0; c < kClients; ++c) clients.push_back(Client(server));
  for (int c = 0; c < kClients; ++c) {
    senders.emplace_back([&, c] { Send(clients[c], Puts("c" + std::to_string(c) + "-", kPuts)); });
  }

  const std::size_t held = SettledHeldBytes(server);
  std::fprintf(stderr, "held by %d connections: %zu bytes (bound %zu)\n", kClients, held, 2 * kMiB);
  EXPECT_GE(held, 2 * kMiB);
  // Connections that held nothing yet were read up to their first message.
  EXPECT_LE(held, 2 * kMiB + kClients * kOneRead);

  // Answering frees bytes, and the connections left unread are read again.
  ReleaseTheWorker();
  for (const UniqueFd& client : clients) {
    MessageFramer framer;
    for (int i = 0; i < kPuts; ++i) ASSERT_EQ(Receive(client, framer), Status("Success")) << i;
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_TRUE(HoldsNothing(server)) << server.held_bytes();
  clients.clear();
  server.Finish();
}

TEST_F(HeldBytesTest, AConnectionThatHoldsNothingIsReadWhateverTheBounds) {
  LoopHarness server(/*workers=*/2, Bounds(64 * 1024, 1 * kMiB));
  server.Start();
  const std::string value(200 * 1024, 'b');
  UniqueFd writer = Client(server);
  Send(writer, Put("big", value));
  ASSERT_EQ(Receive(writer), Status("Success"));

  // Clients that ask for many big answers and read none fill the total with unsent answers.
  std::vector<UniqueFd> silent;
  std::string gets;
  for (int i = 0; i < 50; ++i) gets += Get("big");
  for (int i = 0; i < 6; ++i) {
    UniqueFd fd = Socket();
    const int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    server.Connect(fd);
    Send(fd, gets);
    silent.push_back(std::move(fd));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.held_bytes() < 1 * kMiB && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(server.held_bytes(), 1 * kMiB);

  // Each of these messages alone is over the connection's bound, and the total is reached:
  // they are still taken, one at a time.
  UniqueFd client = Client(server);
  std::string puts;
  for (int i = 0; i < 5; ++i) puts += Put("p" + std::to_string(i), value);
  Send(client, puts + Get("p4"));
  MessageFramer framer;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Receive(client, framer), Status("Success")) << i;
  EXPECT_EQ(Receive(client, framer), GenerateXML("p4", value, "", "resp"));

  const linger abort{.l_onoff = 1, .l_linger = 0};
  for (UniqueFd& fd : silent) ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  silent.clear();
  writer.reset();
  client.reset();
  server.Finish();
}

}  // namespace
}  // namespace kv
