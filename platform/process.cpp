#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>

extern char** environ;

namespace vanto {
namespace {

// Children are reaped as soon as they end, so none is left as a zombie.
void InstallReaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &sa, nullptr);
  });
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

}  // namespace vanto
