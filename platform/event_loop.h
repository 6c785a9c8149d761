// The platform/ folder is the floor: the Linux calls behind the loop, sockets,
// TLS, files, INI files, processes and the terminal. It knows nothing of a
// run or of FTP and includes nothing of this program's other folders.
//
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

#include <termios.h>
#include <unordered_map>

namespace vanto {

// What a queued message is. The program's own messages keep the numbers
// that the command routines are handed; the rest are the loop's own kinds.
enum class Msg : int {
  None = 0,
  CONTROLMSG = 1027,      // an event of the control connection
  DATA = 1028,            // an event of the data connection
  LISTEN = 1029,          // an event of the listening socket
  CONNECTEDMSG = 1032,    // the host lookup has finished
  CANCELMSG = 1033,       // end the run
  PROCESSCOMMAND = 1034,  // start the next step of the run
  Timer,                  // a timer's tick; `id` is its number
  UserCancel,             // Esc, Ctrl-C or a cancelled prompt: the Cancel button
  CloseRequest,           // SIGTERM or SIGHUP: the window's close box
  RunEnd,                 // the run is over: close everything down
  Quit,                   // leave the loop; `id` is the exit code
  Work,                   // posted work (see PostWork), run by the loop itself
};
using enum Msg;

struct Message {
  Msg msg = Msg::None;
  uint64_t id = 0;     // the socket, the timer's number, the exit code
  int event = 0;       // a socket message's FD_ event (a lookup's result length)
  int error = 0;       // a socket message's WinSock error number, 0 for none
  uint64_t serial = 0;  // socket registration that produced it; 0 = posted
  std::function<void()> work;  // posted work; empty otherwise
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues a message behind everything already waiting. Any thread.
  void Post(Msg msg, uint64_t id = 0, int event = 0, int error = 0);
  void PostQuit(int code) { Post(Quit, static_cast<uint64_t>(code)); }

  // The way back from another thread: `work` runs on the loop's thread, in
  // queue order with every other message, inside GetMessage (or a
  // RunPostedWorkUntil pump). It carries its own results; other threads never
  // touch the loop thread's state themselves. Any thread.
  void PostWork(std::function<void()> work);

  // A nested pump for a wait on the loop's thread: gathers readiness and
  // timer ticks into the queue as usual but runs only posted work, leaving
  // every other message queued in its order, until `done` is true.
  void RunPostedWorkUntil(const std::function<bool()>& done);

  // Periodic timer: a Timer message with the id every period (one tick pending
  // at most). SetTimer on a running id restarts it.
  bool SetTimer(int id, int period_ms);
  void KillTimer(int id);

  // WSAAsyncSelect: reports the chosen events of the socket as `msg` with
  // the event and its error. A socket already connected gets FD_WRITE
  // at once when asked for. Returns false (errno set) when the socket cannot
  // be watched.
  bool AsyncSelect(int fd, Msg msg, int events);
  void Forget(int fd);  // the socket is closing

  // Hooks the socket calls use to follow WinSock's re-enabling rules.
  void NoteRecv(int fd);             // FD_READ may be reported again
  void NoteEof(int fd);              // a receive found the end of the stream
  void NoteAccept(int fd);           // FD_ACCEPT may be reported again
  void NoteSendWouldBlock(int fd);   // report FD_WRITE when writable again
  void NoteConnectStarted(int fd);   // FD_CONNECT (and FD_WRITE) when done
  void NoteConnectedAtOnce(int fd);  // connect() returned 0
  // An encrypted stream's send must first receive (FD_WRITE once readable),
  // or its receive must first send (FD_READ once writable).
  void NoteWriteWantsRead(int fd);
  void NoteReadWantsWrite(int fd);
  // The stream holds received bytes the socket no longer shows: FD_READ is
  // reported now if it may be.
  void NoteBuffered(int fd);
  // A read event reached no reader: FD_READ is reported again while data
  // waits, or at once when the peer's end (seen as a read) is all there is.
  void RearmRead(int fd);

  // Ctrl-C (and Esc on a terminal) become UserCancel; SIGTERM and SIGHUP
  // become CloseRequest. Keys are read, and the terminal's
  // modes changed, only while this process is in the terminal's foreground
  // process group; a run in the background leaves the terminal alone.
  void WatchSignals();
  void WatchEscapeKey();
  void RestoreTerminal();
  // The terminal's modes as they were before WatchEscapeKey (also at exit).
  void RestoreTerminalModes();

  // Failures of the loop's own system calls (epoll, eventfd) are reported
  // on stderr as they happen; the count is kept for tests.
  int PlatformFailures() const { return platform_failures_.load(); }

  // Waits for the next message, running the posted work that comes before
  // it; false on Quit (code in `msg.id`).
  bool GetMessage(Message& msg);

 private:
  struct Reg {
    Msg msg = Msg::None;
    int events = 0;
    uint64_t serial = 0;
    bool read_armed = true;
    bool accept_armed = true;
    bool write_armed = false;
    bool write_wants_read = false;
    bool read_wants_write = false;
    bool connecting = false;
    bool close_posted = false;
    bool eof = false;
    uint32_t interest = 0;
  };
  struct TimerState {
    int period_ms = 0;
    std::chrono::steady_clock::time_point next;
    bool pending = false;
  };

  // Changes a registered socket's state under the lock, then updates epoll.
  template <typename Fn>
  void WithReg(int fd, Fn&& change);
  bool Update(int fd, Reg& r, uint32_t keep = 0);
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
  termios saved_termios_{};
  std::mutex mu_;
  std::deque<Message> queue_;
  std::unordered_map<int, Reg> regs_;
  std::map<int, TimerState> timers_;
  uint64_t next_serial_ = 1;
  std::atomic<int> platform_failures_{0};
};

// The one loop of the process.
EventLoop& Loop();

}  // namespace vanto
