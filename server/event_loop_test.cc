// Tests of the wait under the connection loop: it reports what poll would, entry by entry, and
// a descriptor that leaves the entries leaves the epoll set.
#include "server/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace kv {
namespace {

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  UniqueFd a, b;
};

TEST(EventLoopTest, ReportsEachEntryAsPollWould) {
  EventLoop loop(std::chrono::microseconds(0));
  ASSERT_EQ(loop.setup_error(), 0);
  SocketPair quiet, talking;
  ASSERT_EQ(::write(talking.b.get(), "x", 1), 1);
  std::vector<pollfd> entries = {
      {.fd = quiet.a.get(), .events = POLLIN, .revents = 0},
      {.fd = -1, .events = POLLIN, .revents = 0},  // left out
      {.fd = talking.a.get(), .events = POLLIN, .revents = 0},
      {.fd = quiet.b.get(), .events = POLLOUT, .revents = 0},
  };
  EXPECT_EQ(loop.Wait(entries, 1000), 2);
  EXPECT_EQ(entries[0].revents, 0);
  EXPECT_EQ(entries[1].revents, 0);
  EXPECT_EQ(entries[2].revents, POLLIN);
  EXPECT_EQ(entries[3].revents, POLLOUT);

  // Nothing ready: the wait times out with no entry set.
  char byte;
  ASSERT_EQ(::read(talking.a.get(), &byte, 1), 1);
  entries.pop_back();
  EXPECT_EQ(loop.Wait(entries, 10), 0);
  for (const pollfd& entry : entries) EXPECT_EQ(entry.revents, 0);
}

TEST(EventLoopTest, DescriptorThatLeavesTheEntriesIsNoLongerWatched) {
  EventLoop loop(std::chrono::microseconds(50));
  SocketPair left, kept;
  std::vector<pollfd> entries = {
      {.fd = left.a.get(), .events = POLLIN, .revents = 0},
      {.fd = kept.a.get(), .events = POLLIN, .revents = 0},
  };
  EXPECT_EQ(loop.Wait(entries, 0), 0);
  entries.erase(entries.begin());
  // Its number reused by another file must not report the old one's events.
  ASSERT_EQ(::write(left.b.get(), "x", 1), 1);
  EXPECT_EQ(loop.Wait(entries, 10), 0);
  ASSERT_EQ(::write(kept.b.get(), "y", 1), 1);
  EXPECT_EQ(loop.Wait(entries, 1000), 1);
  EXPECT_EQ(entries[0].revents, POLLIN);
}

}  // namespace
}  // namespace kv
