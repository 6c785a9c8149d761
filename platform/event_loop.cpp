#include "platform/event_loop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/net.h"
#include "platform/terminal.h"

namespace vanto {
namespace {

// True while this process may use the terminal on `fd`: it is in the
// terminal's foreground process group. A background job that changed the
// terminal's modes or read from it would be stopped (SIGTTOU, SIGTTIN).
// A terminal that is not this process's controlling terminal (tcgetpgrp
// fails) has no foreground to keep to.
bool InForeground(int fd) {
  pid_t fg = tcgetpgrp(fd);
  return fg == -1 || fg == getpgrp();
}

void RestoreTermiosAtExit() { Loop().RestoreTerminalModes(); }

}  // namespace

EventLoop& Loop() {
  // Never destroyed: a helper thread still waiting for a name server when the
  // process ends may post its result at any time up to the process's exit.
  // The terminal is put back by RestoreTerminal and at exit; the kernel
  // closes the descriptors.
  static EventLoop* const loop = new EventLoop();
  return *loop;
}

EventLoop::EventLoop() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) ReportFailure("epoll_create1()");
  wakefd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakefd_ < 0) ReportFailure("eventfd()");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakefd_;
  if (epfd_ >= 0 && wakefd_ >= 0 && epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0)
    ReportFailure("epoll_ctl()");
}

// A failed system call of the loop itself: said on stderr, never dropped.
void EventLoop::ReportFailure(const char* call) {
  int err = errno;
  ++platform_failures_;
  std::fprintf(stderr, "vanto: event loop: %s failed: %s\n", call, std::strerror(err));
  errno = err;
}

EventLoop::~EventLoop() {
  RestoreTerminal();
  if (sigfd_ >= 0) close(sigfd_);
  if (wakefd_ >= 0) close(wakefd_);
  if (epfd_ >= 0) close(epfd_);
}

void EventLoop::Post(Msg msg, uint64_t id, int event, int error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(Message{msg, id, event, error, 0, {}, {}});
  }
  uint64_t one = 1;
  ssize_t ignored = write(wakefd_, &one, sizeof one);
  (void)ignored;
}

void EventLoop::PostWork(std::function<void()> work) {
  if (!work) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(Message{Work, 0, 0, 0, 0, std::move(work), {}});
  }
  uint64_t one = 1;
  ssize_t ignored = write(wakefd_, &one, sizeof one);
  (void)ignored;
}

// Runs the first posted work in the queue (the first message when not
// `only_work` and it is work). True when something ran.
bool EventLoop::RunOneWork(bool only_work) {
  std::function<void()> work;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = queue_.begin();
    if (only_work) {
      while (it != queue_.end() && it->msg != Work) ++it;
    } else if (it != queue_.end() && it->msg != Work) {
      it = queue_.end();
    }
    if (it == queue_.end()) return false;
    work = std::move(it->work);
    queue_.erase(it);
  }
  work();  // outside the lock: the work may post, set timers or watch sockets
  return true;
}

void EventLoop::RunPostedWorkUntil(const std::function<bool()>& done) {
  while (!done()) {
    if (RunOneWork(true)) continue;
    int timeout;
    {
      std::lock_guard<std::mutex> lock(mu_);
      timeout = NextTimeoutMs();
    }
    // Messages other than work stay queued, so the wait is bounded by the
    // next timer or by 100 ms (the panel keeps up meanwhile).
    if (timeout < 0 || timeout > 100) timeout = 100;
    PanelRefresh();
    Poll(timeout);
  }
}

bool EventLoop::SetTimer(int id, int period_ms, SocketHandler handler) {
  if (period_ms <= 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  TimerState& t = timers_[id];
  t.period_ms = period_ms;
  t.handler = handler ? std::make_shared<const SocketHandler>(std::move(handler)) : nullptr;
  t.next = std::chrono::steady_clock::now() + std::chrono::milliseconds(period_ms);
  return true;
}

void EventLoop::KillTimer(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  timers_.erase(id);
  // A tick already queued for this timer is dropped, as a killed timer
  // reports nothing more.
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->msg == Timer && it->id == static_cast<uint64_t>(id))
      it = queue_.erase(it);
    else
      ++it;
  }
}

bool EventLoop::AsyncSelect(int fd, SocketHandler handler, int events) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  bool fresh = regs_.find(fd) == regs_.end();
  Reg& r = regs_[fd];
  Reg before = r;
  r.handler = std::make_shared<const SocketHandler>(std::move(handler));
  r.events = events;
  if (fresh) r.serial = next_serial_++;
  if (!Update(fd, r)) {
    // The socket cannot be watched: it reports nothing, now or later.
    if (fresh)
      regs_.erase(fd);
    else
      r = before;
    return false;
  }
  if (fresh) {
    // A socket that is already connected reports FD_WRITE at once.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if ((events & FD_WRITE) && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
      PostSocket(r, fd, FD_WRITE, 0);
  }
  return true;
}

void EventLoop::Forget(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = regs_.find(fd);
  if (it == regs_.end()) return;
  // A socket already closed has left epoll by itself (EBADF); anything else
  // is a fault of the loop.
  if (it->second.interest && epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr) != 0 && errno != EBADF &&
      errno != ENOENT)
    ReportFailure("epoll_ctl(EPOLL_CTL_DEL)");
  regs_.erase(it);
}

template <typename Fn>
void EventLoop::WithReg(int fd, Fn&& change) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = regs_.find(fd);
  if (it == regs_.end()) return;
  change(it->second);
  Update(fd, it->second, EPOLLIN | EPOLLOUT);
}

void EventLoop::NoteRecv(int fd) {
  WithReg(fd, [](Reg& r) { r.read_armed = true; });
}

void EventLoop::RearmRead(int fd) {
  WithReg(fd, [this, fd](Reg& r) {
    r.read_armed = true;
    if (r.eof && (r.events & FD_READ) && !(r.events & FD_CLOSE)) {
      // Nothing is left to make the socket readable again.
      r.read_armed = false;
      PostSocket(r, fd, FD_READ, 0);
    }
  });
}

void EventLoop::NoteEof(int fd) {
  WithReg(fd, [this, fd](Reg& r) {
    r.eof = true;
    if ((r.events & FD_CLOSE) && !r.close_posted) {
      r.close_posted = true;
      PostSocket(r, fd, FD_CLOSE, 0);
    }
  });
}

void EventLoop::NoteAccept(int fd) {
  WithReg(fd, [](Reg& r) { r.accept_armed = true; });
}

void EventLoop::NoteSendWouldBlock(int fd) {
  WithReg(fd, [](Reg& r) { r.write_armed = true; });
}

void EventLoop::NoteWriteWantsRead(int fd) {
  WithReg(fd, [](Reg& r) { r.write_wants_read = true; });
}

void EventLoop::NoteReadWantsWrite(int fd) {
  WithReg(fd, [](Reg& r) { r.read_wants_write = true; });
}

void EventLoop::NoteBuffered(int fd) {
  WithReg(fd, [this, fd](Reg& r) {
    if ((r.events & FD_READ) && r.read_armed) {
      r.read_armed = false;
      PostSocket(r, fd, FD_READ, 0);
    }
  });
}

void EventLoop::NoteConnectStarted(int fd) {
  WithReg(fd, [](Reg& r) { r.connecting = true; });
}

void EventLoop::NoteConnectedAtOnce(int fd) {
  WithReg(fd, [this, fd](Reg& r) {
    if (r.events & FD_CONNECT) PostSocket(r, fd, FD_CONNECT, 0);
    if (r.events & FD_WRITE) PostSocket(r, fd, FD_WRITE, 0);
  });
}

// Works out which readiness the socket waits for and tells epoll when that
// changed. Conditions that stay true (readable, writable, hung up) are only
// watched while their event may be reported, so the loop never spins.
// `keep` is the readiness (EPOLLIN, EPOLLOUT) that stays watched although its
// event has been reported and not yet answered: a transfer answers each event
// at once with the receive or send that re-enables it, and leaving epoll's
// interest as it is saves two epoll_ctl calls per event. A kept condition
// that shows up again before its answer is dropped then (HandleReady), so it
// wakes the loop at most once. False (errno set, reported) when epoll refuses
// the change.
bool EventLoop::Update(int fd, Reg& r, uint32_t keep) {
  uint32_t want = 0;
  if (!r.eof) {
    if ((r.events & FD_ACCEPT) && r.accept_armed) want |= EPOLLIN;
    if ((r.events & FD_READ) && r.read_armed) want |= EPOLLIN;
    // The peer's close is watched on its own while a read is outstanding, so
    // that unread data does not keep waking the loop.
    if ((r.events & FD_CLOSE) && !r.close_posted) want |= EPOLLRDHUP;
  } else {
    keep &= ~static_cast<uint32_t>(EPOLLIN);  // readable for ever at the end
  }
  if (r.write_wants_read && !r.eof) want |= EPOLLIN;
  if (r.connecting || r.write_armed || r.read_wants_write) want |= EPOLLOUT;
  want |= r.interest & keep & (EPOLLIN | EPOLLOUT);
  if (want == r.interest) return true;
  epoll_event ev{};
  ev.events = want;
  ev.data.fd = fd;
  int rc;
  if (r.interest == 0)
    rc = epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  else if (want == 0)
    rc = epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  else
    rc = epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
  if (rc != 0) {
    ReportFailure("epoll_ctl()");
    return false;
  }
  r.interest = want;
  return true;
}

void EventLoop::PostSocket(const Reg& r, int fd, int event, int error) {
  queue_.push_back(Message{SocketEvent, static_cast<uint64_t>(fd), event, error, r.serial, {}, {}});
}

void EventLoop::PostTo(Msg msg, uint64_t id, SocketHandler handler, int event, int error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(Message{msg, id, event, error, 0, {},
                             std::make_shared<const SocketHandler>(std::move(handler))});
  }
  uint64_t one = 1;
  ssize_t ignored = write(wakefd_, &one, sizeof one);
  (void)ignored;
}

bool EventLoop::Dispatch(const Message& m) {
  if (!m.handler) return false;
  if (*m.handler) (*m.handler)(m.event, m.error);
  return true;
}

void EventLoop::HandleReady(int fd, uint32_t ev) {
  auto it = regs_.find(fd);
  if (it == regs_.end()) return;
  Reg& r = it->second;

  if (r.connecting && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    r.connecting = false;
    // A reset that follows a completed connect is the connection's end, not
    // a failed connect: the reads report it.
    if (err == ECONNRESET || err == EPIPE) err = 0;
    int wsa = WinsockErrorFromErrno(err);
    if (r.events & FD_CONNECT) PostSocket(r, fd, FD_CONNECT, wsa);
    if (err == 0 && (r.events & FD_WRITE)) PostSocket(r, fd, FD_WRITE, 0);
    if (err != 0) r.eof = true;
    Update(fd, r);
    return;
  }

  // An encrypted stream's send that waited to receive, or its receive that
  // waited to send, is told to try again.
  if (r.write_wants_read && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
    r.write_wants_read = false;
    if (r.events & FD_WRITE) PostSocket(r, fd, FD_WRITE, 0);
  }
  if (r.read_wants_write && (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
    r.read_wants_write = false;
    if (r.events & FD_READ) PostSocket(r, fd, FD_READ, 0);
  }

  // Readiness stays watched (see Update) unless it has come now while its
  // last event is still unanswered: that is dropped.
  uint32_t keep = EPOLLIN | EPOLLOUT;
  if (ev & EPOLLOUT) {
    if (r.write_armed) {
      r.write_armed = false;
      if (r.events & FD_WRITE) PostSocket(r, fd, FD_WRITE, 0);
    } else {
      keep &= ~static_cast<uint32_t>(EPOLLOUT);
    }
  }

  // A listening socket has no data and no peer: readable means a connection
  // waits, and nothing it shows can end it. A connection still waiting for
  // the accept of the FD_ACCEPT already reported is not reported again.
  if (r.events & FD_ACCEPT) {
    if ((ev & EPOLLIN) && r.accept_armed) {
      r.accept_armed = false;
      PostSocket(r, fd, FD_ACCEPT, 0);
    } else {
      keep &= ~static_cast<uint32_t>(EPOLLIN);
    }
    Update(fd, r, keep);
    return;
  }
  bool read_posted = false;

  // Plain readability (the peer's end would come with EPOLLRDHUP, or as a
  // receive of 0 bytes) is data to read.
  if ((ev & EPOLLIN) && !(ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && (r.events & FD_READ)) {
    if (r.read_armed) {
      r.read_armed = false;
      PostSocket(r, fd, FD_READ, 0);
    } else {
      keep &= ~static_cast<uint32_t>(EPOLLIN);
    }
    Update(fd, r, keep);
    return;
  }

  if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    int avail = 0;
    if (ioctl(fd, FIONREAD, &avail) != 0) avail = 0;
    int soerr = 0;
    if (ev & EPOLLERR) {
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    }
    bool hung_up = (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    if (avail > 0 && (r.events & FD_READ) && r.read_armed) {
      r.read_armed = false;
      read_posted = true;
      PostSocket(r, fd, FD_READ, 0);
    }
    if (hung_up || (avail == 0 && (ev & EPOLLIN))) {
      // Readable with nothing to read, or hung up: the peer has gone.
      bool gone = hung_up;
      if (!gone && avail == 0) {
        char probe;
        ssize_t n = recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        if (n < 0 && gone) soerr = errno;
      }
      if (gone) {
        if (r.events & FD_CLOSE) {
          if (!r.close_posted) {
            r.close_posted = true;
            PostSocket(r, fd, FD_CLOSE, soerr ? WinsockErrorFromErrno(soerr) : 0);
          }
        } else if (avail == 0 && r.read_armed && (r.events & FD_READ)) {
          // Without FD_CLOSE the end is seen as a read that fails.
          r.read_armed = false;
          PostSocket(r, fd, FD_READ, 0);
        }
        if (avail == 0) r.eof = true;
      }
    }
  }
  if ((ev & EPOLLIN) && !read_posted) keep &= ~static_cast<uint32_t>(EPOLLIN);
  Update(fd, r, keep);
}

void EventLoop::DrainWake() {
  uint64_t v;
  while (read(wakefd_, &v, sizeof v) > 0) {
  }
}

void EventLoop::WatchSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A run in the background (started with '&') writes its messages to the
  // terminal like any other and is never stopped for it, even with the
  // terminal's tostop mode set. Reads and mode changes are kept to the
  // foreground by InForeground.
  signal(SIGTTOU, SIG_IGN);
  sigfd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sigfd_ < 0) {
    ReportFailure("signalfd()");
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = sigfd_;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, sigfd_, &ev) != 0) ReportFailure("epoll_ctl()");
}

void EventLoop::DrainSignals() {
  signalfd_siginfo info;
  while (read(sigfd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGINT)
      queue_.push_back(Message{UserCancel, 0, 0, 0, 0, {}, {}});
    else
      queue_.push_back(Message{CloseRequest, 0, 0, 0, 0, {}, {}});
  }
}

void EventLoop::WatchEscapeKey() {
  if (!isatty(STDIN_FILENO)) return;
  // In the background the keyboard belongs to another job: no keys, and the
  // terminal's modes stay as they are.
  if (!InForeground(STDIN_FILENO)) return;
  if (tcgetattr(STDIN_FILENO, &saved_termios_) != 0) return;
  termios_saved_ = true;
  atexit(RestoreTermiosAtExit);
  termios t = saved_termios_;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &t);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = STDIN_FILENO;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, STDIN_FILENO, &ev) == 0)
    stdin_watched_ = true;
  else
    ReportFailure("epoll_ctl()");
}

void EventLoop::RestoreTerminal() {
  if (stdin_watched_) {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
    stdin_watched_ = false;
  }
  RestoreTerminalModes();
}

void EventLoop::RestoreTerminalModes() {
  if (termios_saved_) {
    // Moved to the background meanwhile: the shell has put its own modes
    // back and the terminal is not ours to change.
    if (InForeground(STDIN_FILENO)) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios_);
    termios_saved_ = false;
  }
}

void EventLoop::DrainStdin() {
  if (!InForeground(STDIN_FILENO)) {
    // Put in the background (Ctrl-Z, bg): a read would stop the run, and
    // the keys are another job's now.
    epoll_ctl(epfd_, EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
    stdin_watched_ = false;
    return;
  }
  char buf[64];
  ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    // End of input (or a terminal that went away): stop watching.
    epoll_ctl(epfd_, EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
    stdin_watched_ = false;
    return;
  }
  for (ssize_t i = 0; i < n; ++i)
    if (buf[i] == 0x1b) queue_.push_back(Message{UserCancel, 0, 0, 0, 0, {}, {}});
}

int EventLoop::NextTimeoutMs() {
  if (timers_.empty()) return -1;
  auto now = std::chrono::steady_clock::now();
  auto soonest = std::chrono::steady_clock::time_point::max();
  for (auto& [id, t] : timers_)
    if (!t.pending && t.next < soonest) soonest = t.next;
  if (soonest == std::chrono::steady_clock::time_point::max()) return -1;
  if (soonest <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now).count() + 1;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void EventLoop::FireTimers() {
  auto now = std::chrono::steady_clock::now();
  for (auto& [id, t] : timers_) {
    if (t.pending || t.next > now) continue;
    t.pending = true;
    while (t.next <= now) t.next += std::chrono::milliseconds(t.period_ms);
    queue_.push_back(Message{Timer, static_cast<uint64_t>(id), 0, 0, 0, {}, t.handler});
  }
}

void EventLoop::Poll(int timeout_ms) {
  epoll_event evs[32];
  int n = epoll_wait(epfd_, evs, 32, timeout_ms);
  if (n < 0) {
    if (errno != EINTR) {
      ReportFailure("epoll_wait()");
      // Never spin on a loop that cannot wait: let the timers come due.
      if (timeout_ms != 0) usleep(static_cast<useconds_t>((timeout_ms < 0 || timeout_ms > 100 ? 100 : timeout_ms) * 1000));
    }
    n = 0;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < n; ++i) {
    int fd = evs[i].data.fd;
    if (fd == wakefd_)
      DrainWake();
    else if (fd == sigfd_)
      DrainSignals();
    else if (stdin_watched_ && fd == STDIN_FILENO)
      DrainStdin();
    else
      HandleReady(fd, evs[i].events);
  }
  FireTimers();
}

bool EventLoop::PopLocked(Message& out) {
  while (!queue_.empty()) {
    if (queue_.front().msg == Work) return false;  // GetMessage runs it
    out = queue_.front();
    queue_.pop_front();
    if (out.serial != 0) {
      // A socket event of a socket that has since been closed is dropped.
      auto it = regs_.find(static_cast<int>(out.id));
      if (it == regs_.end() || it->second.serial != out.serial) continue;
      out.handler = it->second.handler;
    }
    if (out.msg == Timer) {
      auto it = timers_.find(static_cast<int>(out.id));
      if (it == timers_.end()) continue;
      it->second.pending = false;
    }
    return true;
  }
  return false;
}

bool EventLoop::GetMessage(Message& msg) {
  for (;;) {
    // Posted work at the head of the queue runs here, in its turn.
    if (RunOneWork(false)) continue;
    bool have_queued;
    {
      std::lock_guard<std::mutex> lock(mu_);
      have_queued = !queue_.empty();
    }
    // New readiness is gathered before each message so that events keep
    // their order with what was posted.
    int timeout;
    {
      std::lock_guard<std::mutex> lock(mu_);
      timeout = have_queued ? 0 : NextTimeoutMs();
    }
    PanelRefresh();
    if (!have_queued && timeout != 0) {
      // Wake at least every 100 ms while idle so the panel keeps up.
      if (PanelEnabled() && (timeout < 0 || timeout > 100)) timeout = 100;
    }
    Poll(timeout);
    std::lock_guard<std::mutex> lock(mu_);
    if (PopLocked(msg)) return msg.msg != Quit;
  }
}

}  // namespace vanto
