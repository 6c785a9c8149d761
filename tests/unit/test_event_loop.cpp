// The loop's socket events follow WinSock's rules: FD_READ again only after a
// receive while data remains, FD_WRITE after connect and after a send that
// would block, FD_CLOSE once; posted messages and events keep queue order.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/event_loop.h"
#include "platform/net.h"

namespace vanto {
namespace {

constexpr Msg kMsg = SocketEvent;

// Collects the messages that arrive within `ms` (stops early at `want`).
std::vector<Message> Drain(size_t want, int ms = 300) {
  std::vector<Message> got;
  Loop().SetTimer(9999, ms);
  Message m;
  while (got.size() < want && Loop().GetMessage(m)) {
    if (m.msg == Timer && m.id == 9999) break;
    got.push_back(m);
  }
  Loop().KillTimer(9999);
  return got;
}

std::vector<int> Events(const std::vector<Message>& ms) {
  std::vector<int> out;
  for (auto& m : ms)
    if (m.msg == kMsg) out.push_back(m.event);
  return out;
}

TEST(EventLoopSockets, ReadIsReportedAgainOnlyAfterAReceive) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Socket a = Socket::Adopt(sv[0]);
  ASSERT_TRUE(Loop().AsyncSelect(a.fd(), {}, FD_READ | FD_CLOSE));
  ASSERT_EQ(write(sv[1], "abcdef", 6), 6);
  // One FD_READ, however long nobody reads.
  EXPECT_EQ(Events(Drain(5, 150)), std::vector<int>({FD_READ}));
  char buf[3];
  ASSERT_EQ(a.Recv(buf, 3), 3);  // data remains: reported again
  EXPECT_EQ(Events(Drain(5, 150)), std::vector<int>({FD_READ}));
  ASSERT_EQ(a.Recv(buf, 3), 3);  // nothing remains: quiet
  EXPECT_TRUE(Events(Drain(5, 150)).empty());
  close(sv[1]);  // the peer closes: one FD_CLOSE
  EXPECT_EQ(Events(Drain(5, 150)), std::vector<int>({FD_CLOSE}));
}

TEST(EventLoopSockets, CloseIsReportedWhileDataIsStillUnread) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Socket a = Socket::Adopt(sv[0]);
  ASSERT_TRUE(Loop().AsyncSelect(a.fd(), {}, FD_READ | FD_CLOSE));
  ASSERT_EQ(write(sv[1], "xy", 2), 2);
  close(sv[1]);
  std::vector<int> ev = Events(Drain(5, 150));
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], FD_READ);
  EXPECT_EQ(ev[1], FD_CLOSE);
  char buf[8];
  EXPECT_EQ(a.Peek(buf, sizeof buf), 2);
}

TEST(EventLoopSockets, EndOfStreamWithoutCloseEventIsAFailedRead) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Socket a = Socket::Adopt(sv[0]);
  ASSERT_TRUE(Loop().AsyncSelect(a.fd(), {}, FD_READ | FD_WRITE | FD_CONNECT));
  Drain(5, 50);  // the FD_WRITE of a connected socket
  close(sv[1]);
  EXPECT_EQ(Events(Drain(5, 150)), std::vector<int>({FD_READ}));
  char buf[4];
  EXPECT_EQ(a.Recv(buf, sizeof buf), 0);
  EXPECT_TRUE(Events(Drain(5, 100)).empty());
}

TEST(EventLoopSockets, ConnectReportsConnectThenWriteAndRefusalCarriesTheError) {
  Socket server = Socket::Tcp();
  ASSERT_EQ(server.BindAny(), 0);
  ASSERT_EQ(server.Listen(1), 0);
  SockAddr where;
  ASSERT_TRUE(server.LocalAddress(where));
  where.addr = htonl(INADDR_LOOPBACK);

  Socket c = Socket::Tcp();
  ASSERT_TRUE(Loop().AsyncSelect(c.fd(), {}, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE));
  c.Connect(where);
  std::vector<Message> got = Drain(2);
  ASSERT_EQ(Events(got), std::vector<int>({FD_CONNECT, FD_WRITE}));
  EXPECT_EQ(got[0].error, 0);

  c.Close();
  server.Close();  // nobody listens there any more
  Drain(5, 50);
  Socket d = Socket::Tcp();
  ASSERT_TRUE(Loop().AsyncSelect(d.fd(), {}, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE));
  if (d.Connect(where) == SOCKET_ERROR && d.LastError() != WSAEWOULDBLOCK) {
    EXPECT_EQ(d.LastError(), WSAECONNREFUSED);  // refused at once
    return;
  }
  got = Drain(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].event, FD_CONNECT);
  EXPECT_EQ(got[0].error, WSAECONNREFUSED);
}

TEST(EventLoopSockets, WriteIsReportedAgainAfterASendThatWouldBlock) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Socket a = Socket::Adopt(sv[0]);
  ASSERT_TRUE(Loop().AsyncSelect(a.fd(), {}, FD_WRITE | FD_CLOSE));
  EXPECT_EQ(Events(Drain(3, 50)), std::vector<int>({FD_WRITE}));
  std::vector<char> block(65536, 'x');
  while (a.Send(block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(a.LastError(), WSAEWOULDBLOCK);
  EXPECT_TRUE(Events(Drain(3, 100)).empty());  // still full
  std::vector<char> sink(1 << 20);
  while (read(sv[1], sink.data(), sink.size()) == static_cast<ssize_t>(sink.size())) {
  }
  EXPECT_EQ(Events(Drain(3, 150)), std::vector<int>({FD_WRITE}));
  close(sv[1]);
}

TEST(Listeners, EachGetsAPortOfItsOwnOnItsAddress) {
  SockAddr loopback;
  loopback.addr = htonl(INADDR_LOOPBACK);
  std::vector<Socket> open;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 200; ++i) {
    Socket l = Socket::Tcp();
    ASSERT_EQ(l.BindListener(loopback), 0);
    ASSERT_EQ(l.Listen(0), 0);
    SockAddr got;
    ASSERT_TRUE(l.LocalAddress(got));
    EXPECT_EQ(got.addr, loopback.addr);
    EXPECT_GE(got.port, 1024);
    ports.push_back(got.port);
    open.push_back(std::move(l));
  }
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());
}

// A blocking connection to `where`.
int ConnectTo(const SockAddr& where) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss;
  socklen_t len = where.ToSockaddr(ss);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The FD_ACCEPT of the next connection, then a look at the sockets before
// the accept (other messages come first, as in a run).
::testing::AssertionResult NextAcceptReported() {
  std::vector<Message> got = Drain(1, 1000);
  if (got.size() != 1 || got[0].msg != SocketEvent || got[0].event != FD_ACCEPT)
    return ::testing::AssertionFailure() << "no FD_ACCEPT";
  Loop().Post(User);
  if (Drain(1, 100).size() != 1) return ::testing::AssertionFailure() << "posted message lost";
  return ::testing::AssertionSuccess();
}

// Strangers are accepted and shut out one by one, the loop looking at the
// sockets again between each FD_ACCEPT and its accept. However they come
// and go, the listener goes on to report the server's own connection.
TEST(Listeners, KeepListeningThroughRejectedConnections) {
  struct Case {
    const char* name;
    int strangers;               // waiting before the first accept
    bool gone_before_accept;     // the stranger resets between report and accept
  };
  const Case cases[] = {
      {"one stranger", 1, false},
      {"three strangers waiting together", 3, false},
      {"a stranger gone before its accept", 1, true},
  };
  SockAddr loopback;
  loopback.addr = htonl(INADDR_LOOPBACK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket listener = Socket::Tcp();
    ASSERT_EQ(listener.BindListener(loopback), 0);
    ASSERT_EQ(listener.Listen(8), 0);
    SockAddr where;
    ASSERT_TRUE(listener.LocalAddress(where));
    ASSERT_TRUE(Loop().AsyncSelect(listener.fd(), {}, FD_ACCEPT));
    std::vector<int> strangers;
    for (int i = 0; i < c.strangers; ++i) strangers.push_back(ConnectTo(where));
    for (int fd : strangers) {
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(NextAcceptReported());
      if (c.gone_before_accept) {
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
      }
      Socket in = listener.Accept();
      if (!in.valid()) {
        EXPECT_EQ(in.LastError(), WSAEWOULDBLOCK);
      }
      in.Close();  // shut out
      if (!c.gone_before_accept) close(fd);
    }
    int server = ConnectTo(where);
    ASSERT_GE(server, 0);
    EXPECT_TRUE(NextAcceptReported());
    SockAddr from;
    Socket in = listener.Accept(&from);
    ASSERT_TRUE(in.valid());
    sockaddr_in own{};
    socklen_t len = sizeof own;
    getsockname(server, reinterpret_cast<sockaddr*>(&own), &len);
    EXPECT_EQ(from.port, ntohs(own.sin_port));
    close(server);
    listener.Close();
  }
}

TEST(EventLoopQueue, PostedMessagesAndTimersKeepOrderAndKilledTimersStaySilent) {
  Loop().Post(User, 1);
  Loop().Post(User, 2);
  Loop().SetTimer(4242, 20);
  std::vector<Message> got = Drain(3, 500);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 1u);
  EXPECT_EQ(got[1].id, 2u);
  EXPECT_EQ(got[2].msg, Timer);
  EXPECT_EQ(got[2].id, 4242u);
  Loop().KillTimer(4242);
  EXPECT_TRUE(Drain(1, 100).empty());
}

// Two owners' timers of the same kind tick each to its own handler.
TEST(EventLoopQueue, AnOwnedTimerTicksToItsOwner) {
  std::vector<int> ticks;
  Loop().SetTimer(4300, 20, [&ticks](int, int) { ticks.push_back(1); });
  Loop().SetTimer(4400, 30, [&ticks](int, int) { ticks.push_back(2); });
  for (const Message& m : Drain(2, 500)) EXPECT_TRUE(EventLoop::Dispatch(m));
  std::sort(ticks.begin(), ticks.end());
  EXPECT_EQ(ticks, (std::vector<int>{1, 2}));
  Loop().KillTimer(4300);
  Loop().KillTimer(4400);
  EXPECT_TRUE(Drain(1, 100).empty());
}

TEST(EventLoopQueue, EventsOfAClosedSocketAreDropped) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Socket a = Socket::Adopt(sv[0]);
  ASSERT_TRUE(Loop().AsyncSelect(a.fd(), {}, FD_READ));
  ASSERT_EQ(write(sv[1], "z", 1), 1);
  Loop().Post(User);  // forces a poll that queues the FD_READ
  Message m;
  ASSERT_TRUE(Loop().GetMessage(m));
  a.Close();
  EXPECT_TRUE(Events(Drain(3, 100)).empty());
  close(sv[1]);
}

}  // namespace
}  // namespace vanto
