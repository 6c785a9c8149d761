// Two sessions share one loop, each with its own control and data connection
// to one real FTP server (pyftpdlib), and retrieve a file at the same time.
// Every socket's events, and every message of a run, reach the session that
// owns them: both files arrive whole, both runs end in Success, and each
// log holds only its own conversation.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "app/dispatch.h"
#include "app/startup.h"
#include "core/session.h"
#include "platform/event_loop.h"
#include "platform/ini.h"

namespace vanto {
namespace {

namespace fs = std::filesystem;

constexpr size_t kFileSize = 24 << 20;  // long enough for the two to overlap

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A pyftpdlib server on 127.0.0.1 serving `dir` to anonymous, stopped with
// the test.
struct FtpServer {
  pid_t pid = -1;
  int port = 0;
  bool Start(const fs::path& dir) {
    port = FreePort();
    const std::string port_text = std::to_string(port);
    pid = fork();
    if (pid == 0) {
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      execl("/usr/bin/python3", "python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
            port_text.c_str(), "-d", dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && pid > 0; ++i) {
      if (Accepts(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~FtpServer() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(TwoConnections, EachSessionMovesItsFileAtTheSameTimeInOneLoop) {
  if (std::system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0)
    GTEST_SKIP() << "pyftpdlib is not installed for /usr/bin/python3";
  const fs::path dir = fs::temp_directory_path() / ("vanto-two-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "served");
  std::mt19937 random(7);
  std::string content[2];
  for (int k = 0; k < 2; ++k) {
    content[k].resize(kFileSize);
    for (char& c : content[k]) c = static_cast<char>(random());
    std::ofstream(dir / "served" / ("file" + std::to_string(k)), std::ios::binary) << content[k];
  }
  FtpServer server;
  ASSERT_TRUE(server.Start(dir / "served"));

  std::unique_ptr<Session> run[2];
  for (int k = 0; k < 2; ++k) {
    const std::string job = "job" + std::to_string(k);
    std::ofstream(dir / (job + ".txt"))
        << "CONN 127.0.0.1:" << server.port << "\nUSER anonymous\nPASS vanto@example.com\n"
        << "TYPE I\nRETR file" << k << " " << (dir / ("got" + std::to_string(k))).string()
        << "\nQUIT\n";
    std::ofstream(dir / (job + ".ini")) << "[Settings]\nStartDelay=0\nDebug=1\n";
    run[k] = std::make_unique<Session>();
    Session& s = *run[k];
    InitSession(s);
    s.TimerBase = 100 * k;  // each run's timers are its own
    s.ScriptName = (dir / (job + ".txt")).string();
    ASSERT_EQ(LoadSettings(s), 1);
    s.Failed = 0;
    StartStatusPanel(s);
  }

  // The loop of the process, shared: a message with an owner goes to it (a
  // socket's event, a run's message, a tick of a run's timer); the first
  // run's end asks the loop to stop, and the test goes on until both have
  // ended. Both data connections are seen open at once.
  bool overlapped = false;
  // A tick of the test's own, so that the deadline holds when both runs go
  // quiet.
  constexpr int kWakeTimer = 9997;
  Loop().SetTimer(kWakeTimer, 500);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Message m;
  while ((!run[0]->PanelClosed || !run[1]->PanelClosed) &&
         std::chrono::steady_clock::now() < deadline) {
    if (!Loop().GetMessage(m)) continue;  // one run's end
    if (EventLoop::Dispatch(m) && run[0]->Socket.Data.valid() && run[1]->Socket.Data.valid())
      overlapped = true;
  }
  Loop().KillTimer(kWakeTimer);
  for (auto& s : run)
    for (int t : {kWaitTimer, kTimeoutTimer, kStartTimer, kRunLimitTimer, kRetryTimer})
      KillRunTimer(*s, t);

  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE("session " + std::to_string(k));
    const Session& s = *run[k];
    EXPECT_TRUE(s.PanelClosed);
    EXPECT_EQ(s.Failed, 0) << s.ErrorText;
    EXPECT_EQ(IniGetString("STATUS", "ExitCode", "", s.ScriptSettingsPath), "Success");
    EXPECT_TRUE(Slurp(dir / ("got" + std::to_string(k))) == content[k]);
    // Each log has its own retrieve and not the other's.
    const std::string log = Slurp(s.LogPath);
    EXPECT_NE(log.find("RETR file" + std::to_string(k)), std::string::npos);
    EXPECT_EQ(log.find("RETR file" + std::to_string(1 - k)), std::string::npos);
  }
  EXPECT_TRUE(overlapped);
  run[0].reset();
  run[1].reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vanto
