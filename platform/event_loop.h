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
#include <memory>
#include <mutex>

#include <termios.h>
#include <unordered_map>

namespace vanto {

// What a queued message is. The loop knows nothing of its users: their own
// messages are User messages with numbers of their choosing, and a socket's
// events go to the handler its owner registered.
enum class Msg : int {
  None = 0,
  User,         // the program's own message; `id` is its number
  SocketEvent,  // a socket's event; `id` is the socket, Dispatch hands it on
  Timer,        // a timer's tick; `id` is its number
  UserCancel,   // Esc, Ctrl-C or a cancelled prompt: the Cancel button
  CloseRequest, // SIGTERM or SIGHUP: the window's close box
  Quit,         // leave the loop; `id` is the exit code
  Work,         // posted work (see PostWork), run by the loop itself
};
using enum Msg;

// What a message's owner is told: for a socket, the FD_ event and WinSock's
// error number (0 for none); for a message of the program's own, what it was
// posted with.
using SocketHandler = std::function<void(int event, int error)>;

struct Message {
  Msg msg = Msg::None;
  uint64_t id = 0;     // the socket, the timer's number, the exit code
  int event = 0;       // a socket message's FD_ event (a lookup's result length)
  int error = 0;       // a socket message's WinSock error number, 0 for none
  uint64_t serial = 0;  // socket registration that produced it; 0 = posted
  std::function<void()> work;  // posted work; empty otherwise
  // The owner's handler: a socket's, as registered when the message was
  // taken, or the one a message was posted for.
  std::shared_ptr<const SocketHandler> handler;
};

// The status panel drawn on the terminal (platform/terminal.cpp).
struct TerminalPanel;

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues a message behind everything already waiting. Any thread.
  void Post(Msg msg, uint64_t id = 0, int event = 0, int error = 0);
  void PostQuit(int code) { Post(Quit, static_cast<uint64_t>(code)); }
  // Queues a message for its owner: Dispatch hands it to `handler` in its turn.
  void PostTo(Msg msg, uint64_t id, SocketHandler handler, int event = 0, int error = 0);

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
  // at most). SetTimer on a running id restarts it. A timer with a handler
  // is its owner's: Dispatch hands each tick to the handler.
  bool SetTimer(int id, int period_ms, SocketHandler handler = {});
  void KillTimer(int id);

  // WSAAsyncSelect: reports the chosen events of the socket, in queue order,
  // as SocketEvent messages that Dispatch hands to `handler`. A socket already
  // connected gets FD_WRITE at once when asked for. Watching a watched socket
  // again changes its events and its handler. Returns false (errno set) when
  // the socket cannot be watched.
  bool AsyncSelect(int fd, SocketHandler handler, int events);
  // Queues `event` of the socket for `handler`, in its turn, as if the socket
  // had reported it; it is handed on even if the socket closes meanwhile.
  void PostSocketEvent(int fd, int event, SocketHandler handler) {
    PostTo(SocketEvent, static_cast<uint64_t>(fd), std::move(handler), event);
  }
  // Hands a message to its owner's handler; false when it has none (a timer,
  // a signal, Quit), which the caller handles itself.
  static bool Dispatch(const Message& m);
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

  // The status panel, on the terminal the loop watches.
  TerminalPanel& Panel() { return *panel_; }

  // Failures of the loop's own system calls (epoll, eventfd) are reported
  // on stderr as they happen; the count is kept for tests.
  int PlatformFailures() const { return platform_failures_.load(); }

  // Waits for the next message, running the posted work that comes before
  // it; false on Quit (code in `msg.id`).
  bool GetMessage(Message& msg);

 private:
  struct Reg {
    std::shared_ptr<const SocketHandler> handler;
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
    std::shared_ptr<const SocketHandler> handler;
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

  struct PanelDelete {
    void operator()(TerminalPanel* p) const;
  };
  static std::unique_ptr<TerminalPanel, PanelDelete> MakePanel();

  std::unique_ptr<TerminalPanel, PanelDelete> panel_ = MakePanel();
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
