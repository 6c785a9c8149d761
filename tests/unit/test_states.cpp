// The login sequence driven through the real USER, PASS, ACCT and QUIT
// routines over a socket pair: where it stands after each script, and the
// flags of CurrentState that the prerequisite check reads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/session.h"
#include "ftp/reply.h"
#include "script/commands.h"

namespace vanto {
// Failures name the step.
void PrintTo(LoginState v, std::ostream* os) { *os << StateName(v); }
}  // namespace vanto

namespace {

using vanto::LoginState;
using vanto::Session;

struct Exchange {
  int command;        // kCmdUSER, kCmdPASS, kCmdACCT or kCmdQUIT
  const char* reply;  // the server's answer
};

struct LoginCase {
  const char* name;
  std::vector<Exchange> script;
  LoginState state;
  int connected, user_accepted, logged_in;
};

int Drive(Session& s, int command, vanto::Phase phase) {
  using Routine = int (*)(Session&, vanto::Phase, vanto::SocketMsg, int);
  Routine r = command == vanto::kCmdUSER   ? vanto::ExecUSER
              : command == vanto::kCmdPASS ? vanto::ExecPASS
              : command == vanto::kCmdACCT ? vanto::ExecACCT
                                           : vanto::ExecQUIT;
  return r(s, phase, vanto::CONTROLMSG, vanto::FD_READ);
}

TEST(LoginStates, FollowTheRepliesAndKeepTheFlags) {
  using vanto::kCmdACCT, vanto::kCmdPASS, vanto::kCmdQUIT, vanto::kCmdUSER;
  const LoginCase cases[] = {
      {"USER 331, PASS 230", {{kCmdUSER, "331 Password\r\n"}, {kCmdPASS, "230 In\r\n"}},
       LoginState::LoggedIn, 1, 1, 1},
      {"USER answered 230", {{kCmdUSER, "230 No password needed\r\n"}},
       LoginState::LoggedIn, 1, 1, 1},
      {"PASS 332, then ACCT 230",
       {{kCmdUSER, "331 Password\r\n"}, {kCmdPASS, "332 Account\r\n"}, {kCmdACCT, "230 In\r\n"}},
       LoginState::LoggedIn, 1, 1, 1},
      {"PASS refused with a tolerated 530",
       {{kCmdUSER, "331 Password\r\n"}, {kCmdPASS, "530 Login incorrect\r\n"}},
       LoginState::UserAccepted, 1, 1, 0},
      // A second login on the same connection is no step back.
      {"USER again after the login",
       {{kCmdUSER, "331 Password\r\n"}, {kCmdPASS, "230 In\r\n"}, {kCmdUSER, "331 Password\r\n"},
        {kCmdPASS, "530 Login incorrect\r\n"}},
       LoginState::LoggedIn, 1, 1, 1},
      {"QUIT resets",
       {{kCmdUSER, "331 Password\r\n"}, {kCmdPASS, "230 In\r\n"}, {kCmdQUIT, "221 Bye\r\n"}},
       LoginState::Closed, 0, 0, 0},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vanto_states_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    Session s;
    s.LogPath = (dir / "run.log").string();
    s.ErrorLogPath = (dir / "run.err").string();
    s.LogFile = vanto::File::Create(s.LogPath);
    s.ErrorLogFile = vanto::File::Create(s.ErrorLogPath);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    s.Socket.Control = vanto::Socket::Adopt(fds[0]);
    // What CONN leaves: greeted on a plain connection.
    vanto::SetLoginState(s, LoginState::Greeting);
    vanto::SetLoginState(s, LoginState::Connected);
    for (const Exchange& e : c.script) {
      s.CurrentCommand.Id = e.command;
      s.CurrentCommand.Text = "x";
      s.CommandBusy = 1;
      ASSERT_EQ(Drive(s, e.command, vanto::Phase::Start), 1);
      const std::string reply = e.reply;
      ASSERT_EQ(write(fds[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
      ASSERT_EQ(Drive(s, e.command, vanto::Phase::Network), 1) << e.reply << s.ErrorText;
      EXPECT_EQ(s.CommandBusy, 0) << e.reply;
    }
    EXPECT_EQ(s.Login.get(), c.state);
    EXPECT_EQ(s.CurrentState.Connected, c.connected);
    EXPECT_EQ(s.CurrentState.UserAccepted, c.user_accepted);
    EXPECT_EQ(s.CurrentState.LoggedIn, c.logged_in);
    close(fds[1]);
    s.LogFile.Close();
    s.ErrorLogFile.Close();
    std::filesystem::remove_all(dir);
  }
}

// A new CONN on a connection that was not reset starts the sequence again
// but keeps the flags (the prerequisite check has always seen them so).
TEST(LoginStates, NewConnWithoutQuitKeepsTheFlags) {
  Session s;
  for (LoginState st : {LoginState::Greeting, LoginState::Connected, LoginState::LoggedIn,
                        LoginState::Greeting})
    vanto::SetLoginState(s, st);
  EXPECT_EQ(s.Login.get(), LoginState::Greeting);
  EXPECT_EQ(s.CurrentState.Connected + s.CurrentState.UserAccepted + s.CurrentState.LoggedIn, 3);
  vanto::ResetConnection(s);
  EXPECT_EQ(s.Login.get(), LoginState::Closed);
  EXPECT_EQ(s.CurrentState.Connected + s.CurrentState.UserAccepted + s.CurrentState.LoggedIn, 0);
}

}  // namespace
