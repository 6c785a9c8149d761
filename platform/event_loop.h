// The message loop: one FIFO of posted messages, numbered periodic timers and
// socket readiness turned into WinSock events, all handled in queue order on
// the one thread that calls GetMessage.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

namespace vanto {

// Window message numbers the program uses.
constexpr int WM_CLOSE = 0x0010;
constexpr int WM_QUIT = 0x0012;
constexpr int WM_COMMAND = 0x0111;
constexpr int WM_SYSCOMMAND = 0x0112;
constexpr int WM_TIMER = 0x0113;
constexpr int WM_USER = 0x0400;
constexpr int SC_CLOSE = 0xF060;
constexpr int IDCANCEL = 2;

constexpr int64_t MakeSelectParam(int event, int error) {
  return static_cast<int64_t>((static_cast<uint32_t>(error & 0xFFFF) << 16) |
                              static_cast<uint32_t>(event & 0xFFFF));
}
constexpr int SelectEvent(int64_t lparam) { return static_cast<int>(lparam & 0xFFFF); }
constexpr int SelectError(int64_t lparam) { return static_cast<int>((lparam >> 16) & 0xFFFF); }

struct Message {
  int msg = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
  uint64_t serial = 0;  // socket registration that produced it; 0 = posted
  std::function<void()> work;  // posted work (see PostWork); empty otherwise
};

// The message number of posted work while it waits in the queue; GetMessage
// runs the work itself and never returns it.
constexpr int kPostedWork = WM_USER + 0x3F0;

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues a message behind everything already waiting. Any thread.
  void Post(int msg, uint64_t wparam = 0, int64_t lparam = 0);
  void PostQuit(int code) { Post(WM_QUIT, static_cast<uint64_t>(code), 0); }

  // The way back from another thread: `work` runs on the loop's thread, in
  // queue order with every other message, inside GetMessage (or a
  // RunPostedWorkUntil pump). It carries its own results; other threads never
  // touch the loop thread's state themselves. Any thread.
  void PostWork(std::function<void()> work);

  // A nested pump for a wait on the loop's thread: gathers readiness and
  // timer ticks into the queue as usual but runs only posted work, leaving
  // every other message queued in its order, until `done` is true.
  void RunPostedWorkUntil(const std::function<bool()>& done);

  // Periodic timer: WM_TIMER with wparam = id every period (one tick pending
  // at most). SetTimer on a running id restarts it.
  bool SetTimer(int id, int period_ms);
  void KillTimer(int id);

  // WSAAsyncSelect: reports the chosen events of the socket as `msg` with
  // MakeSelectParam(event, error). A socket already connected gets FD_WRITE
  // at once when asked for. Returns false (errno set) when the socket cannot
  // be watched.
  bool AsyncSelect(int fd, int msg, int events);
  void Forget(int fd);  // the socket is closing

  // Hooks the socket calls use to follow WinSock's re-enabling rules.
  void NoteRecv(int fd);             // FD_READ may be reported again
  void NoteEof(int fd);              // a receive found the end of the stream
  void NoteAccept(int fd);           // FD_ACCEPT may be reported again
  void NoteSendWouldBlock(int fd);   // report FD_WRITE when writable again
  void NoteConnectStarted(int fd);   // FD_CONNECT (and FD_WRITE) when done
  void NoteConnectedAtOnce(int fd);  // connect() returned 0
  // A read event reached no reader: FD_READ is reported again while data
  // waits, or at once when the peer's end (seen as a read) is all there is.
  void RearmRead(int fd);

  // Ctrl-C (and Esc on a terminal) become WM_COMMAND IDCANCEL; SIGTERM and
  // SIGHUP become WM_SYSCOMMAND SC_CLOSE. Keys are read, and the terminal's
  // modes changed, only while this process is in the terminal's foreground
  // process group; a run in the background leaves the terminal alone.
  void WatchSignals();
  void WatchEscapeKey();
  void RestoreTerminal();

  // Failures of the loop's own system calls (epoll, eventfd) are reported
  // on stderr as they happen; the count is kept for tests.
  int PlatformFailures() const { return platform_failures_.load(); }

  // Waits for the next message, running the posted work that comes before
  // it; false on WM_QUIT (code in `msg.wparam`).
  bool GetMessage(Message& msg);

 private:
  struct Reg {
    int msg = 0;
    int events = 0;
    uint64_t serial = 0;
    bool read_armed = true;
    bool accept_armed = true;
    bool write_armed = false;
    bool connecting = false;
    bool close_posted = false;
    bool eof = false;
    uint32_t interest = 0;
  };
  struct Timer {
    int period_ms = 0;
    std::chrono::steady_clock::time_point next;
    bool pending = false;
  };

  // Changes a registered socket's state under the lock, then updates epoll.
  template <typename Fn>
  void WithReg(int fd, Fn&& change);
  bool Update(int fd, Reg& r);
  void ReportFailure(const char* call);
  bool RunOneWork(bool only_work);
  void PostSocket(const Reg& r, int fd, int event, int error);
  void Poll(int timeout_ms);
  void HandleReady(int fd, uint32_t ev);
  void DrainWake();
  void DrainSignals();
  void DrainStdin();
  int NextTimeoutMs();
  void FireTimers();
  bool PopLocked(Message& out);

  int epfd_ = -1;
  int wakefd_ = -1;
  int sigfd_ = -1;
  bool stdin_watched_ = false;
  bool termios_saved_ = false;
  std::mutex mu_;
  std::deque<Message> queue_;
  std::unordered_map<int, Reg> regs_;
  std::map<int, Timer> timers_;
  uint64_t next_serial_ = 1;
  std::atomic<int> platform_failures_{0};
};

// The one loop of the process.
EventLoop& Loop();

}  // namespace vanto
