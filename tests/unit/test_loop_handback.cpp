// Other threads hand their results back to the loop as posted work: it runs
// on the loop's thread, in queue order with every other message.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "platform/net.h"

namespace vanto {
namespace {

constexpr Msg kMark = User;

TEST(LoopHandBack, WorkFromSeveralThreadsRunsOnTheLoopThreadInOrder) {
  const auto loop_thread = std::this_thread::get_id();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  // Written only by the work, that is on the loop's thread.
  std::vector<std::vector<int>> seen(kThreads);
  int off_thread = 0;

  Loop().Post(kMark, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        Loop().PostWork([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) ++off_thread;
          seen[t].push_back(i);
        });
    });
  }
  for (auto& th : threads) th.join();
  Loop().Post(kMark, 2);

  // Mark 1 comes before any work has run; every piece of work has run by the
  // time mark 2, posted after it, is handed out.
  Message m;
  ASSERT_TRUE(Loop().GetMessage(m));
  ASSERT_EQ(m.msg, kMark);
  EXPECT_EQ(m.id, 1u);
  size_t ran_before_first = 0;
  for (auto& v : seen) ran_before_first += v.size();
  EXPECT_EQ(ran_before_first, 0u);
  ASSERT_TRUE(Loop().GetMessage(m));
  ASSERT_EQ(m.msg, kMark);
  EXPECT_EQ(m.id, 2u);

  EXPECT_EQ(off_thread, 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach)) << "thread " << t;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(LoopHandBack, WorkKeepsItsPlaceBetweenMessages) {
  std::string order;
  Loop().Post(kMark, 'a');
  Loop().PostWork([&order] { order += 'W'; });
  Loop().Post(kMark, 'b');
  Message m;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Loop().GetMessage(m));
    ASSERT_EQ(m.msg, kMark);
    order += static_cast<char>(m.id);
  }
  EXPECT_EQ(order, "aWb");
}

TEST(LoopHandBack, AWaitRunsOnlyPostedWorkUntilTheWorkerEnds) {
  // The worker reports progress and then its end; meanwhile a message posted
  // before the wait stays queued for afterwards.
  int progress = 0;
  bool busy = true;
  Loop().Post(kMark, 7);
  std::thread worker([&progress, &busy] {
    for (int i = 0; i < 5; ++i) {
      Loop().PostWork([&progress] { ++progress; });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Loop().PostWork([&busy] { busy = false; });
  });
  Loop().RunPostedWorkUntil([&busy] { return !busy; });
  worker.join();
  EXPECT_EQ(progress, 5);
  Message m;
  ASSERT_TRUE(Loop().GetMessage(m));
  EXPECT_EQ(m.msg, kMark);
  EXPECT_EQ(m.id, 7u);
}

// Collects the events of `fd` that arrive within `ms`.
std::vector<int> EventsWithin(int ms) {
  std::vector<int> got;
  Loop().SetTimer(9998, ms);
  Message m;
  while (Loop().GetMessage(m)) {
    if (m.msg == Timer && m.id == 9998) break;
    if (m.msg == SocketEvent) got.push_back(m.event);
  }
  Loop().KillTimer(9998);
  return got;
}

TEST(LoopRearmRead, AReadEventNobodyTookIsReportedAgain) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Socket a = Socket::Adopt(sv[0]);
  ASSERT_TRUE(Loop().AsyncSelect(a.fd(), {}, FD_READ | FD_WRITE | FD_CONNECT));
  EventsWithin(50);  // the FD_WRITE of a connected socket
  ASSERT_EQ(write(sv[1], "220 x\r\n", 7), 7);
  EXPECT_EQ(EventsWithin(150), std::vector<int>({FD_READ}));
  EXPECT_TRUE(EventsWithin(100).empty());  // nobody received: quiet
  Loop().RearmRead(a.fd());
  EXPECT_EQ(EventsWithin(150), std::vector<int>({FD_READ}));
  char buf[16];
  ASSERT_EQ(a.Recv(buf, sizeof buf), 7);
  EventsWithin(50);
  // The peer's end, when its read event went unread, is reported again too.
  close(sv[1]);
  EXPECT_EQ(EventsWithin(150), std::vector<int>({FD_READ}));
  Loop().RearmRead(a.fd());
  EXPECT_EQ(EventsWithin(150), std::vector<int>({FD_READ}));
  EXPECT_EQ(a.Recv(buf, sizeof buf), 0);
}

TEST(LoopPlatformFailures, ASocketThatCannotBeWatchedIsRefused) {
  // epoll refuses a regular file: the registration fails and is reported.
  char path[] = "/tmp/vanto-loop-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  int before = Loop().PlatformFailures();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Loop().AsyncSelect(fd, {}, FD_READ));
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Loop().PlatformFailures(), before + 1);
  EXPECT_NE(said.find("epoll_ctl"), std::string::npos) << said;
  // Nothing of it is left registered: a later look-up finds no socket.
  Loop().Forget(fd);
  EXPECT_EQ(Loop().PlatformFailures(), before + 1);
  close(fd);
  EXPECT_FALSE(Loop().AsyncSelect(-1, {}, FD_READ));
}

}  // namespace
}  // namespace vanto
