// Tests of Client and ShardedClient against the real server program, each server in a
// temporary data directory of its own on 127.0.0.1: every answer the server gives is judged
// as the status it stands for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/test_port.h"
#include "client/kvclient.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the server
// inherits the test's environment.
extern char** environ;

namespace kv::client {
namespace {

using std::chrono::milliseconds;

using testing_support::DeadPort;

// The server program on a port that the system chose, with a fresh data directory; stopped
// with SIGTERM (killed when it does not end within 10 seconds) and its directory removed when
// destroyed.
class ServerProcess {
 public:
  // A constructor cannot use the ASSERT macros, so each failure is recorded with ADD_FAILURE and
  // followed by a return. The members then keep values the destructor can handle: pid_ at -1 or
  // the started child, directory_ empty or the one made.
  ServerProcess() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvclient-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name only afterwards.
    // directory_ is set after success, which keeps the destructor from removing anything else.
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a data directory";
      return;
    }
    directory_ = pattern;
    int pipe_ends[2];
    // With O_CLOEXEC the server inherits neither pipe end directly; it gets only the copy that the
    // dup2 action places on its standard error.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot make a pipe";
      return;
    }
    errors_ = UniqueFd(pipe_ends[0]);
    // The test's own write end stays open until the constructor returns. Until then read sees no
    // end of file, so the poll timeout is what ends the wait for a server that exits without a
    // word.
    const UniqueFd write_end(pipe_ends[1]);
    const std::string data_dir = "--data-dir=" + directory_.string();
    // The last argument, port 0, lets the system pick a free port, so servers can run side by
    // side. The real number is read from the server's output below.
    std::vector<std::string> args = {KV_SERVER_PROGRAM,   "--quiet", "--bind=127.0.0.1",
                                     "--idle-timeout=60", data_dir,  "0"};
    // argv points into the strings of args, which must stay alive and unchanged until posix_spawn
    // returns. The list must end with a null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself instead of -1. After a failure the content of
    // pid_ is unspecified, so it is reset to keep the destructor from signalling some other
    // process.
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      pid_ = -1;
      return;
    }
    // Listening once it names its port: "Listening on 127.0.0.1:PORT (...".
    std::string line;
    constexpr std::string_view kListening = "Listening on 127.0.0.1:";
    // A pipe may deliver the line in pieces, so reads are gathered until a line feed arrives. Each
    // poll waits up to 10 seconds; a timeout, an error or end of file leaves the loop with what
    // has come so far.
    while (line.find('\n') == std::string::npos) {
      pollfd entry{errors_.get(), POLLIN, 0};
      char buffer[512];
      if (poll(&entry, 1, 10000) <= 0) break;
      const ssize_t received = read(errors_.get(), buffer, sizeof buffer);
      if (received <= 0) break;
      line.append(buffer, static_cast<std::size_t>(received));
    }
    const std::size_t at = line.find(kListening);
    if (at == std::string::npos) {
      ADD_FAILURE() << "the server did not start: " << line;
      return;
    }
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + at + kListening.size()));
  }

  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // WNOHANG makes waitpid return 0 while the server still runs. 1000 rounds of 10 ms are the
      // 10 seconds of grace; after SIGKILL the loop goes on until the process is reaped.
      for (int waited = 0; waitpid(pid_, &status, WNOHANG) == 0; ++waited) {
        if (waited == 1000) kill(pid_, SIGKILL);
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    // The directory goes only after the server has ended, so nothing is still writing there. The
    // error_code overload keeps remove_all from reporting its errors by exceptions, which must not
    // leave a destructor.
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }

  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::filesystem::path directory_;
  UniqueFd errors_;  // the server's standard error, kept open while it runs
  pid_t pid_ = -1;
};

TEST(AgainstServerTest, EveryAnswerIsJudged) {
  ServerProcess server;
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()).ok());
  const std::string longest(262144, 'v');
  EXPECT_EQ(client.Get("apple").status, Status::kDoesNotExist);
  EXPECT_EQ(client.Put("apple", "red").status, Status::kSuccess);
  Result got = client.Get("apple");
  EXPECT_EQ(got.status, Status::kSuccess);
  EXPECT_EQ(got.value, "red");
  // An empty value is a stored pair: the get must succeed with an empty text, unlike the get of a
  // missing key.
  EXPECT_EQ(client.Put("empty", "").status, Status::kSuccess);
  got = client.Get("empty");
  EXPECT_EQ(got.status, Status::kSuccess);
  EXPECT_EQ(got.value, "");
  EXPECT_EQ(client.Put(std::string(256, 'k'), longest).status, Status::kSuccess);
  got = client.Get(std::string(256, 'k'));
  EXPECT_EQ(got.status, Status::kSuccess);
  EXPECT_EQ(got.value, longest);
  // Markers that the message format carries intact come back as they went.
  EXPECT_EQ(client.Put("<Key>", "<b>&amp;</b><Message>x</Message>").status, Status::kSuccess);
  got = client.Get("<Key>");
  EXPECT_EQ(got.value, "<b>&amp;</b><Message>x</Message>");
  EXPECT_EQ(client.Del("apple").status, Status::kSuccess);
  // The second delete finds nothing, which shows that the first one really removed the pair.
  EXPECT_EQ(client.Del("apple").status, Status::kDoesNotExist);
  EXPECT_EQ(client.Get("apple").status, Status::kDoesNotExist);

  // The server's own answers to what the local checks let through: an empty key on get.
  EXPECT_EQ(client.Get("").status, Status::kDoesNotExist);
  // Raw texts reach the server's checks that no local check stands before.
  std::string answer;
  ASSERT_TRUE(client
                  .Exchange("<?xml version=\"1.0\" encoding=\"UTF-8\"?><KVMessage "
                            "type=\"putreq\"><Key>a,b</Key><Value>v</Value></KVMessage>",
                            answer)
                  .ok());
  // Exchange only carries the text; ReadAnswer turns the raw reply into a status, given the
  // operation it answers. The key holds a comma, which the server refuses.
  EXPECT_EQ(ReadAnswer(Op::kPut, answer).status, Status::kInvalidKey);
  ASSERT_TRUE(client
                  .Exchange("<?xml version=\"1.0\" encoding=\"UTF-8\"?><KVMessage "
                            "type=\"PUTREQ\"><Key>a</Key></KVMessage>",
                            answer)
                  .ok());
  // The type is compared with its case, so "PUTREQ" is no known request.
  EXPECT_EQ(ReadAnswer(Op::kPut, answer).status, Status::kUnparseable);
  ASSERT_TRUE(client
                  .Exchange("<?xml version=\"1.0\" encoding=\"UTF-8\"?><KVMessage "
                            "type=\"getreq\"><Key>" +
                                std::string(300, 'k') + "</Key></KVMessage>",
                            answer)
                  .ok());
  // A 256-byte key was accepted above; 300 bytes are too many.
  EXPECT_EQ(ReadAnswer(Op::kGet, answer).status, Status::kOversizedKey);
}

TEST(AgainstServerTest, PipelineOfManyRequests) {
  ServerProcess server;
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()).ok());
  std::vector<Request> requests;
  // Request i puts at index 2i and gets at 2i + 1, so i = 3 uses 6 and 7. Each get follows its own
  // put and finds the value only if the order is kept.
  for (int i = 0; i < 2000; ++i) {
    const std::string key = "key" + std::to_string(i);
    requests.push_back({Op::kPut, key, "value" + std::to_string(i)});
    requests.push_back({Op::kGet, key, ""});
  }
  requests.push_back({Op::kDel, "key0", ""});
  requests.push_back({Op::kGet, "key0", ""});
  const std::vector<Result> results = client.Pipeline(requests);
  // Fatal on a mismatch, because the loop below indexes results without further checks.
  ASSERT_EQ(results.size(), requests.size());
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(results[2 * i].status, Status::kSuccess) << i << ": " << results[2 * i].detail;
    ASSERT_EQ(results[2 * i + 1].status, Status::kSuccess) << i;
    ASSERT_EQ(results[2 * i + 1].value, "value" + std::to_string(i));
  }
  // The 2000 pairs fill indexes 0 to 3999, so the delete of key0 is at 4000 and the get after it
  // at 4001.
  EXPECT_EQ(results[4000].status, Status::kSuccess);
  EXPECT_EQ(results[4001].status, Status::kDoesNotExist);
}

TEST(AgainstServerTest, ShardedOverTwoServersAndOneDown) {
  ServerProcess first, second;
  const std::uint16_t dead = DeadPort();
  // The position in this list is the number that ServerFor returns: 0 and 1 are running, 2 is the
  // port where no server answers.
  const std::vector<Server> servers = {
      {"127.0.0.1", first.port()}, {"127.0.0.1", second.port()}, {"127.0.0.1", dead}};
  ShardedClient client(servers);
  std::vector<Request> requests;
  for (int i = 0; i < 300; ++i) requests.push_back({Op::kPut, "k" + std::to_string(i), "v"});
  std::vector<Result> results = client.Pipeline(requests);
  std::size_t per_server[3] = {0, 0, 0};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::size_t where = client.ServerFor(requests[i].key);
    ++per_server[where];
    // A server that is down fails only the requests for its own keys; the others in the same
    // pipeline still succeed.
    EXPECT_EQ(results[i].status, where == 2 ? Status::kNetworkError : Status::kSuccess);
  }
  // Each server must receive some of the 300 keys, or the checks for it would pass without testing
  // anything.
  EXPECT_GT(per_server[0], 0U);
  EXPECT_GT(per_server[1], 0U);
  EXPECT_GT(per_server[2], 0U);

  // Each pair is on its own server only.
  Client direct;
  ASSERT_TRUE(direct.Connect("127.0.0.1", first.port()).ok());
  for (const Request& request : requests) {
    // Asked directly, the first server knows only the keys that ServerFor maps to 0; keys of the
    // second server and of the dead one are missing there.
    const Status expected =
        client.ServerFor(request.key) == 0 ? Status::kSuccess : Status::kDoesNotExist;
    EXPECT_EQ(direct.Get(request.key).status, expected) << request.key;
  }
  for (const Request& request : requests) {
    const Result got = client.Get(request.key);
    if (client.ServerFor(request.key) == 2) {
      EXPECT_EQ(got.status, Status::kNetworkError);
    } else {
      EXPECT_EQ(got.value, "v") << request.key;
    }
  }
}

}  // namespace
}  // namespace kv::client
