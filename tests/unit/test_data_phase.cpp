// The receiving side of a data connection: blocks go into the sink, the
// close is confirmed by empty peeks, the command ends once both the close
// and the final reply are in, and a close check never finds the same
// waiting data for ever.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "transfer/data_phase.h"

namespace vanto {
namespace {

constexpr Msg kMsg = SocketEvent;
constexpr Msg kSentinel = User;

// Takes every message queued so far, including the closes posted again.
std::vector<Message> TakeQueued() {
  std::vector<Message> got;
  Loop().Post(kSentinel);
  Message m;
  while (Loop().GetMessage(m) && m.msg != kSentinel) got.push_back(m);
  return got;
}

std::vector<int> Events(const std::vector<Message>& ms, Msg msg) {
  std::vector<int> out;
  for (auto& m : ms)
    if (m.msg == msg) out.push_back(m.event);
  return out;
}

// A data connection whose peer has sent `data` and closed.
struct ClosedPeer {
  explicit ClosedPeer(Session& s, const std::string& data) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    s.Socket.Data = Socket::Adopt(sv[0]);
    EXPECT_EQ(write(sv[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(sv[1]);
  }
};

// A phase whose sink collects the bytes and whose end is counted.
struct Recorder {
  std::string got;
  int finished = 0;
  DataPhase Phase(int close_peeks) {
    return DataPhase{
        .recv_error = "recv %d\r\n",
        .close_peeks = close_peeks,
        .traced = false,
        .zero_trace = nullptr,
        .sink = {.take = [this](Session&, std::string_view b) { got.append(b); return true; },
                 .abandon = [](Session&) {}},
        .finish = [this](Session& s) { ++finished; s.CommandBusy = 0; return 1; },
    };
  }
};

void Running(Session& s) {
  StartDataPhase(s);
  s.CommandBusy = 1;
  s.CurrentState.TransferInProgress = 1;
  s.CurrentState.WaitingForResponseCode = 1;
}

TEST(DataPhase, PeekLetsReadBeReportedAgain) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Socket a = Socket::Adopt(sv[0]);
  ASSERT_TRUE(Loop().AsyncSelect(a.fd(), {}, FD_READ | FD_CLOSE));
  ASSERT_EQ(write(sv[1], "early", 5), 5);
  Loop().SetTimer(9998, 100);  // lets the loop look at the socket while it waits
  auto until_tick = [] {
    std::vector<int> ev;
    Message m;
    while (Loop().GetMessage(m) && !(m.msg == Timer && m.id == 9998))
      if (m.msg == kMsg) ev.push_back(m.event);
    return ev;
  };
  EXPECT_EQ(until_tick(), std::vector<int>({FD_READ}));  // left unanswered
  EXPECT_TRUE(until_tick().empty());
  char buf[8];
  ASSERT_EQ(a.Peek(buf, sizeof buf), 5);
  EXPECT_EQ(until_tick(), std::vector<int>({FD_READ}));  // the data can be read
  Loop().KillTimer(9998);
  close(sv[1]);
}

TEST(DataPhase, CloseConfirmedByEmptyPeeksAndEndAfterBoth) {
  for (int peeks : {1, 2}) {
    for (bool reply_first : {true, false}) {
      SCOPED_TRACE(testing::Message() << peeks << " peeks, reply first " << reply_first);
      Session s;
      Recorder r;
      const DataPhase p = r.Phase(peeks);
      Running(s);
      ClosedPeer peer(s, "");
      if (reply_first) {
        ASSERT_EQ(DataPhaseReplyIn(s, p), 1);
      }
      EXPECT_EQ(r.finished, 0);
      int checks = 0;
      while (s.CurrentState.TransferInProgress == 1 && checks < 10) {
        ASSERT_EQ(DataPhaseClose(s, p), 1);
        ++checks;
      }
      EXPECT_EQ(checks, peeks);
      EXPECT_FALSE(s.Socket.Data.valid());
      // Each unconfirmed check posted the close again.
      EXPECT_EQ(Events(TakeQueued(), SocketEvent), std::vector<int>(peeks - 1, FD_CLOSE));
      EXPECT_EQ(r.finished, reply_first ? 1 : 0);
      if (!reply_first) {
        ASSERT_EQ(DataPhaseReplyIn(s, p), 1);
        EXPECT_EQ(r.finished, 1);
      }
      EXPECT_EQ(s.CommandBusy, 0);
    }
  }
}

TEST(DataPhase, WaitingDataIsTakenEvenWhenNoReadEventComes) {
  // More than one receive block waits behind the close, and no FD_READ ever
  // comes for it: each check below stands for the close event posted again.
  std::string data(kDataBlock + 30'000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Session s;
  Recorder r;
  const DataPhase p = r.Phase(2);
  Running(s);
  ClosedPeer peer(s, data);
  ASSERT_EQ(DataPhaseReplyIn(s, p), 1);
  int checks = 0;
  while (s.CurrentState.TransferInProgress == 1 && checks < 10 * kStalledCloseLimit) {
    ASSERT_EQ(DataPhaseClose(s, p), 1);
    ++checks;
  }
  TakeQueued();
  EXPECT_LE(checks, 2 * kStalledCloseLimit + 2);
  EXPECT_EQ(r.got, data);
  EXPECT_EQ(s.DataPhase.Progress.Bytes, data.size());
  EXPECT_EQ(s.BytesText, std::to_string(data.size()));
  EXPECT_EQ(r.finished, 1);
}

}  // namespace
}  // namespace vanto
