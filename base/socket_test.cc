// Tests of the socket helpers: the send loop against a socket that fills up and a peer that
// leaves, and the IPv4 lookup of literals, of a name in the hosts file and of bad names
// (none of which sends a query off the machine).
#include "base/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"

namespace kv {
namespace {

// Two connected stream sockets; the sending one non-blocking, or blocking when the parameter
// says so (SendSome must not wait on either).
class SendSomeTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    sender_ = UniqueFd(fds[0]);
    receiver_ = UniqueFd(fds[1]);
    if (!GetParam()) {
      ASSERT_TRUE(SetNonBlocking(sender_.get()));
    }
  }

  // Everything the receiver holds now.
  std::string Drain() {
    std::string got;
    char buffer[64 * 1024];
    while (true) {
      const ssize_t n = ::recv(receiver_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

  UniqueFd sender_;
  UniqueFd receiver_;
};

// Bytes that show where a cut or a repeat happened.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

TEST_P(SendSomeTest, SendsEverythingThatFits) {
  const std::string bytes = Pattern(1000);
  std::size_t sent = 0;
  EXPECT_EQ(SendSome(sender_.get(), bytes, sent), SendStatus::kAll);
  EXPECT_EQ(sent, bytes.size());
  EXPECT_EQ(Drain(), bytes);

  // Nothing left to send is done at once.
  EXPECT_EQ(SendSome(sender_.get(), bytes, sent), SendStatus::kAll);
  EXPECT_EQ(sent, bytes.size());
}

// A full socket stops the loop with what was taken counted; the next call goes on from there,
// so the peer gets every byte once and in order.
TEST_P(SendSomeTest, AFullSocketWouldBlockAndTheRestFollowsLater) {
  const int small = 4096;
  ASSERT_EQ(::setsockopt(sender_.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string bytes = Pattern(4 * 1024 * 1024);
  std::size_t sent = 0;
  ASSERT_EQ(SendSome(sender_.get(), bytes, sent), SendStatus::kWouldBlock);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, bytes.size());

  std::string received;
  SendStatus status = SendStatus::kWouldBlock;
  for (int rounds = 0; status == SendStatus::kWouldBlock && rounds < 100000; ++rounds) {
    received += Drain();
    const std::size_t before = sent;
    status = SendSome(sender_.get(), bytes, sent);
    EXPECT_GE(sent, before);
  }
  ASSERT_EQ(status, SendStatus::kAll);
  EXPECT_EQ(sent, bytes.size());
  received += Drain();
  EXPECT_EQ(received, bytes);
}

// A peer that has gone is a failure with errno set, not a SIGPIPE that ends the process.
TEST_P(SendSomeTest, APeerThatLeftIsAFailure) {
  receiver_.reset();
  const std::string bytes = Pattern(100);
  std::size_t sent = 0;
  errno = 0;
  EXPECT_EQ(SendSome(sender_.get(), bytes, sent), SendStatus::kFailed);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(sent, 0u);
}

INSTANTIATE_TEST_SUITE_P(BlockingOrNot, SendSomeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Blocking" : "NonBlocking";
                         });

TEST(SocketOptionsTest, SetNonBlockingKeepsTheOtherFlags) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const UniqueFd a(fds[0]), b(fds[1]);
  ASSERT_EQ(::fcntl(a.get(), F_SETFL, O_APPEND), 0);
  ASSERT_TRUE(SetNonBlocking(a.get()));
  EXPECT_EQ(::fcntl(a.get(), F_GETFL) & (O_NONBLOCK | O_APPEND), O_NONBLOCK | O_APPEND);
  // TCP_NODELAY is a TCP option: a local socket refuses it.
  EXPECT_FALSE(SetNoDelay(a.get()));
  EXPECT_FALSE(SetNonBlocking(-1));
}

// ---------------------------------------------------------------------------------------
// ResolveIPv4

std::vector<std::string> Dotted(const std::vector<in_addr>& addresses) {
  std::vector<std::string> texts;
  for (const in_addr& address : addresses) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    texts.emplace_back(text);
  }
  return texts;
}

TEST(ResolveIPv4Test, LiteralsStandForThemselves) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},  // every form inet_aton reads
      {"0x7f.1", "127.0.0.1"},
      {"10.1.2.3", "10.1.2.3"},
  };
  for (const auto& [host, dotted] : cases) {
    ResolveFailure failure;
    EXPECT_EQ(Dotted(ResolveIPv4(host, &failure)), std::vector<std::string>{dotted}) << host;
  }
}

TEST(ResolveIPv4Test, LocalhostIsALoopbackAddress) {
  ResolveFailure failure;
  const std::vector<in_addr> addresses = ResolveIPv4("localhost", &failure);
  ASSERT_FALSE(addresses.empty()) << failure.Reason();
  for (const in_addr& address : addresses) EXPECT_EQ(ntohl(address.s_addr) >> 24, 127u);
}

// Names that cannot be asked of a name server (an empty label, a label of 64 bytes, no name
// at all): the lookup fails here and says why.
TEST(ResolveIPv4Test, ABadNameHasNoAddressAndAReason) {
  const std::vector<std::string> names = {"a..b", std::string(64, 'x') + ".example", ""};
  for (const std::string& name : names) {
    ResolveFailure failure;
    EXPECT_TRUE(ResolveIPv4(name, &failure).empty()) << name;
    EXPECT_FALSE(failure.resolver_text.empty()) << name;
    EXPECT_FALSE(failure.Reason().empty()) << name;
    EXPECT_TRUE(ResolveIPv4(name, nullptr).empty()) << name;
  }
}

}  // namespace
}  // namespace kv
