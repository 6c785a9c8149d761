#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/files.h"

extern char** environ;

namespace vanto {
namespace {

// Children are reaped as soon as they end, so none is left as a zombie
// (set again before each start: the same setting each time).
void InstallReaper() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sa.sa_flags = SA_NOCLDWAIT;
  sigaction(SIGCHLD, &sa, nullptr);
}

// posix_spawn attributes: the child starts with no blocked signals and the
// default dispositions, whatever the run has set for itself. A detached
// child also gets a process group of its own, so that a Ctrl-C typed at the
// terminal (meant for this program) does not reach it.
struct SpawnAttr {
  posix_spawnattr_t attr;
  explicit SpawnAttr(bool own_group) {
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGTTOU}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      posix_spawnattr_setpgroup(&attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

void KeepMemoryPrivate() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    std::fprintf(stderr, "vanto: cannot keep this run out of core files: %s\n", std::strerror(errno));
}

ShowMode TakeShowSwitch(std::string& text) {
  if (text.size() < 4 || text[0] != '-') return ShowMode::kNormal;
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[3])));
  ShowMode mode;
  if (c == 'N')
    mode = ShowMode::kMinimised;
  else if (c == 'X')
    mode = ShowMode::kMaximised;
  else if (c == 'D')
    mode = ShowMode::kHidden;
  else
    return ShowMode::kNormal;
  size_t blank = text.find(' ');
  text = blank == std::string::npos ? std::string() : text.substr(blank + 1);
  return mode;
}

std::vector<std::string> SplitCommandLine(const std::string& cmdline) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (char c : cmdline) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

bool StartProgram(const std::string& cmdline, ShowMode mode) {
  std::vector<std::string> words = SplitCommandLine(cmdline);
  if (words.empty()) return false;
  InstallReaper();
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (mode == ShowMode::kHidden) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  SpawnAttr attr(true);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr.attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

int RunAndWait(const std::vector<std::string>& args) {
  if (args.empty()) return -1;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Waiting needs the child's status, so the automatic reaping is paused.
  struct sigaction old {}, dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, &old);
  SpawnAttr attr(false);  // the editor stays in the terminal's foreground
  pid_t pid;
  int status = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, &attr.attr, argv.data(), environ) == 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  sigaction(SIGCHLD, &old, nullptr);
  return status;
}

namespace {

// Reads what a pipe holds now into `into`, keeping at most `max_bytes` and
// dropping the rest (so that the child never blocks on a full pipe). False
// at the end of the stream or on an error: the pipe is done with.
bool DrainPipe(int fd, std::string& into, size_t max_bytes, bool& cut) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = max_bytes > into.size() ? max_bytes - into.size() : 0;
      size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
      into.append(buf, take);
      if (take < static_cast<size_t>(n)) cut = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

int DecodeStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

CapturedRun RunCaptured(const std::vector<std::string>& args, int timeout_ms, size_t max_bytes) {
  CapturedRun r;
  if (args.empty()) {
    r.error = EINVAL;
    return r;
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    r.error = errno;
    return r;
  }
  File out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.error = errno;
    return r;
  }
  File err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd(), STDERR_FILENO);

  // The child's status is needed, so the automatic reaping of the programs
  // that EXEC starts is paused while it runs.
  struct sigaction old {}, dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, &old);

  SpawnAttr attr(true);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr.attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  out_write.Close();
  err_write.Close();
  if (rc != 0) {
    sigaction(SIGCHLD, &old, nullptr);
    r.error = rc;
    return r;
  }
  r.started = true;
  ::fcntl(out_read.fd(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.fd(), F_SETFL, O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  bool exited = false;
  int status = 0;
  for (;;) {
    struct pollfd fds[2];
    nfds_t n = 0;
    for (File* f : {&out_read, &err_read}) {
      if (f->valid()) fds[n++] = {f->fd(), POLLIN, 0};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Short polls: the child's end is noticed even while a program it left
    // behind still holds the pipes open.
    int wait_ms = static_cast<int>(left.count() < 0 ? 0 : (left.count() > 50 ? 50 : left.count()));
    if (n > 0) {
      ::poll(fds, n, wait_ms);
    } else if (!exited) {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    }
    if (out_read.valid() && !DrainPipe(out_read.fd(), r.out, max_bytes, r.cut)) out_read.Close();
    if (err_read.valid() && !DrainPipe(err_read.fd(), r.err, max_bytes, r.cut)) err_read.Close();
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno != EINTR)) exited = true;
    }
    if (exited) {
      // What it wrote before it ended is in the pipes by now.
      if (out_read.valid()) DrainPipe(out_read.fd(), r.out, max_bytes, r.cut);
      if (err_read.valid()) DrainPipe(err_read.fd(), r.err, max_bytes, r.cut);
      r.status = DecodeStatus(status);
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      r.timed_out = true;
      r.status = -1;
      break;
    }
  }

  sigaction(SIGCHLD, &old, nullptr);
  // Programs started earlier that ended meanwhile were not reaped
  // automatically: reap them now, as the automatic reaping would have.
  if ((old.sa_flags & SA_NOCLDWAIT) != 0) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  return r;
}

std::string FindProgram(const std::string& name) {
  auto runnable = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return runnable(name) ? name : std::string();
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
    if (runnable(candidate)) return candidate;
  }
  return {};
}

}  // namespace vanto
