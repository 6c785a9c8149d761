#include "platform/terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/text.h"

namespace vanto {
namespace {

struct Panel {
  std::mutex mu;
  std::map<int, std::string> fields;
  std::string title;
  bool dirty = false;
  bool enabled = false;
  bool decided = false;
  int lines_drawn = 0;
  std::chrono::steady_clock::time_point last_draw{};
};

Panel& ThePanel() {
  static Panel p;
  return p;
}

bool EnabledLocked(Panel& p) {
  if (!p.decided) {
    p.decided = true;
    p.enabled = isatty(STDERR_FILENO) == 1;
  }
  return p.enabled;
}

// True while this process is in the foreground process group of the
// terminal on `fd`. A job in the background leaves the screen and the
// keyboard to the foreground job.
// A terminal that is not this process's controlling terminal (tcgetpgrp
// fails) has no foreground to keep to.
bool InForeground(int fd) {
  pid_t fg = tcgetpgrp(fd);
  return fg == -1 || fg == getpgrp();
}

std::string Field(Panel& p, int id) {
  auto it = p.fields.find(id);
  return it == p.fields.end() ? std::string() : it->second;
}

std::string Cut(const std::string& s, size_t width) {
  return s.size() <= width ? s : s.substr(0, width);
}

void DrawLocked(Panel& p) {
  std::string out;
  if (p.lines_drawn > 0) out += "\x1b[" + std::to_string(p.lines_drawn) + "A";
  auto line = [&out](const std::string& text) {
    out += "\r\x1b[2K";
    out += text;
    out += "\n";
  };
  line(" Local: " + Cut(Field(p, kFieldLocal), 30) + "   Remote: " + Cut(Field(p, kFieldRemote), 30));
  line(" Source: " + Field(p, kFieldSource));
  line(" Destination: " + Field(p, kFieldDest));
  line(" Command: " + Field(p, kFieldCommand));
  std::string label = Field(p, kFieldLabel);
  line(" " + label + (label.empty() ? "" : " ") + Field(p, kFieldBytes) + "   " +
       Field(p, kFieldRate) + "   " + Field(p, kFieldRemaining) + "   " + Field(p, kFieldPercent));
  std::string bar;
  for (char c : Field(p, kFieldBar))
    if (c != 0) bar += "\xE2\x80\xA2";  // one bullet per character of the field
  line(" [" + bar + std::string(63 - std::min<size_t>(63, bar.size() / 3), ' ') + "]");
  p.lines_drawn = 6;
  ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
  p.dirty = false;
  p.last_draw = std::chrono::steady_clock::now();
}

// The controlling terminal, switched to line mode (with or without echo)
// for one question and restored afterwards.
class TtyLine {
 public:
  explicit TtyLine(bool echo) {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    if (!InForeground(fd_)) {
      // A run in the background cannot ask: it would stop on the read.
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (tcgetattr(fd_, &saved_) == 0) {
      have_saved_ = true;
      termios t = saved_;
      t.c_lflag |= ICANON | ISIG;
      if (echo)
        t.c_lflag |= ECHO;
      else
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~TtyLine() {
    if (fd_ < 0) return;
    if (have_saved_) tcsetattr(fd_, TCSANOW, &saved_);
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Say(const std::string& s) {
    ssize_t ignored = ::write(fd_, s.data(), s.size());
    (void)ignored;
  }
  // False at end of input.
  bool ReadLine(std::string& out) {
    out.clear();
    char c;
    for (;;) {
      ssize_t n = ::read(fd_, &c, 1);
      if (n <= 0) return !out.empty();
      if (c == '\n') return true;
      if (c != '\r') out += c;
    }
  }

 private:
  int fd_ = -1;
  termios saved_{};
  bool have_saved_ = false;
};

}  // namespace

void PanelSetText(int field, const std::string& text) {
  Panel& p = ThePanel();
  // A field is one line on the terminal: names and server texts in it show
  // their control characters escaped.
  std::string shown = MakeVisible(text, Visible::kField);
  std::lock_guard<std::mutex> lock(p.mu);
  std::string& slot = p.fields[field];
  if (slot != shown) {
    slot = std::move(shown);
    p.dirty = true;
  }
}

std::string PanelGetText(int field) {
  Panel& p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  return Field(p, field);
}

void PanelSetTitle(const std::string& title) {
  Panel& p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  p.title = title;
}

bool PanelIsMinimised() { return false; }

void PanelRefresh(bool force) {
  Panel& p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  if (!EnabledLocked(p) || (!p.dirty && !force)) return;
  // In the background the panel is not drawn (it waits for the foreground).
  if (!InForeground(STDERR_FILENO)) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && p.lines_drawn > 0 && now - p.last_draw < std::chrono::milliseconds(100)) return;
  DrawLocked(p);
}

void PanelClose() {
  Panel& p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  if (EnabledLocked(p) && p.dirty && p.lines_drawn > 0 && InForeground(STDERR_FILENO)) DrawLocked(p);
}

bool PanelEnabled() {
  Panel& p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  return EnabledLocked(p);
}

void PanelEnable(bool on) {
  Panel& p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  p.decided = true;
  p.enabled = on;
}

void ShowMessage(const std::string& text, const std::string& caption) {
  std::string out = MakeVisible(caption + ": " + text, Visible::kScreen);
  if (out.empty() || out.back() != '\n') out += '\n';
  ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
}

bool AskYesNo(const std::string& text, const std::string& caption) {
  TtyLine tty(true);
  if (!tty.ok()) return false;
  tty.Say(MakeVisible(caption + ": " + text, Visible::kScreen) + " [y/N] ");
  std::string answer;
  if (!tty.ReadLine(answer)) return false;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

bool PromptPassword(const std::string& host, std::string& password) {
  TtyLine tty(false);
  if (!tty.ok()) return false;
  tty.Say("Please enter your password for FTP site:\n" + MakeVisible(host, Visible::kField) +
          "\nPassword: ");
  bool got = tty.ReadLine(password);
  tty.Say("\n");
  return got;
}

bool PromptScriptName(std::string& path) {
  TtyLine tty(true);
  if (!tty.ok()) return false;
  tty.Say("VANTO - Select Script to Run\nScript: ");
  if (!tty.ReadLine(path)) return false;
  return !path.empty();
}

}  // namespace vanto
