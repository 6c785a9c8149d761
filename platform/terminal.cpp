#include "platform/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/event_loop.h"
#include "platform/text.h"

namespace vanto {

// The status panel's state: what the fields hold and what was drawn.
struct TerminalPanel {
  std::mutex mu;
  std::map<int, std::string> fields;
  std::string title;
  bool dirty = false;
  bool enabled = false;
  bool decided = false;
  int lines_drawn = 0;
  int width = 0;  // the terminal's columns at the last draw
  std::chrono::steady_clock::time_point last_draw{};
};

void EventLoop::PanelDelete::operator()(TerminalPanel* p) const { std::default_delete<TerminalPanel>()(p); }

std::unique_ptr<TerminalPanel, EventLoop::PanelDelete> EventLoop::MakePanel() {
  return std::unique_ptr<TerminalPanel, PanelDelete>(std::make_unique<TerminalPanel>().release());
}

namespace {

// The panel belongs to the loop, which watches the same terminal.
TerminalPanel& ThePanel() { return Loop().Panel(); }

bool EnabledLocked(TerminalPanel& p) {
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

std::string Field(TerminalPanel& p, int id) {
  auto it = p.fields.find(id);
  return it == p.fields.end() ? std::string() : it->second;
}

// The terminal's width in columns (80 when it cannot be told).
int TerminalWidth() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The text cut to `width` columns: a byte that continues a UTF-8 character
// takes no column of its own.
std::string Cut(const std::string& s, size_t width) {
  size_t cols = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    if (cols == width) return s.substr(0, i);
    ++cols;
  }
  return s;
}

// Moves back to the first line of the panel and clears from there down.
void EraseLocked(TerminalPanel& p, std::string& out) {
  if (p.lines_drawn > 0) out += "\x1b[" + std::to_string(p.lines_drawn) + "A";
  out += "\r\x1b[J";
  p.lines_drawn = 0;
}

void DrawLocked(TerminalPanel& p) {
  std::string out;
  const int width = TerminalWidth();
  // After a resize the old lines may have been re-wrapped: clear them all
  // and draw anew.
  if (width != p.width && p.lines_drawn > 0) EraseLocked(p, out);
  if (p.lines_drawn > 0) out += "\x1b[" + std::to_string(p.lines_drawn) + "A";
  p.width = width;
  // One column is left free, so that no line ever makes the terminal wrap.
  const size_t cols = width > 1 ? static_cast<size_t>(width - 1) : 1;
  auto line = [&out, cols](const std::string& text) {
    out += "\r\x1b[2K";
    out += Cut(text, cols);
    out += "\n";
  };
  line(" Local: " + Cut(Field(p, kFieldLocal), 30) + "   Remote: " + Cut(Field(p, kFieldRemote), 30));
  line(" Source: " + Field(p, kFieldSource));
  line(" Destination: " + Field(p, kFieldDest));
  line(" Command: " + Field(p, kFieldCommand));
  std::string label = Field(p, kFieldLabel);
  std::string count = Field(p, kFieldBytes);
  std::string total = Field(p, kFieldTotal);
  if (!count.empty() && !total.empty()) count += " of " + total;
  line(" " + label + (label.empty() ? "" : " ") + count + "   " + Field(p, kFieldRate) + "   " +
       Field(p, kFieldRemaining) + "   " + Field(p, kFieldPercent));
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
  TerminalPanel& p = ThePanel();
  // A field is one line on the terminal: names and server texts in it show
  // their control characters escaped.
  std::string shown = MakeVisible(text, Visible::kField);
  std::lock_guard<std::mutex> lock(p.mu);
  // A new command empties the byte count: its total goes with it.
  if (field == kFieldBytes && shown.empty() && !Field(p, kFieldTotal).empty()) {
    p.fields[kFieldTotal].clear();
    p.dirty = true;
  }
  std::string& slot = p.fields[field];
  if (slot != shown) {
    slot = std::move(shown);
    p.dirty = true;
  }
}

std::string PanelGetText(int field) {
  TerminalPanel& p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  return Field(p, field);
}

void PanelSetTitle(const std::string& title) {
  TerminalPanel& p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  p.title = title;
}

bool PanelIsMinimised() { return false; }

void PanelRefresh(bool force) {
  TerminalPanel& p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  if (!EnabledLocked(p)) return;
  // A resized terminal (SIGWINCH) is drawn again at once, cut to its width.
  if (p.lines_drawn > 0 && TerminalWidth() != p.width) force = true;
  if (!p.dirty && !force) return;
  // In the background the panel is not drawn (it waits for the foreground).
  if (!InForeground(STDERR_FILENO)) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && p.lines_drawn > 0 && now - p.last_draw < std::chrono::milliseconds(100)) return;
  DrawLocked(p);
}

void PanelClose() {
  TerminalPanel& p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  // The run is over: the panel leaves the screen, so that the shell's prompt
  // stands on a clean line.
  if (EnabledLocked(p) && p.lines_drawn > 0 && InForeground(STDERR_FILENO)) {
    std::string out;
    EraseLocked(p, out);
    ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
    (void)ignored;
  }
}

bool PanelEnabled() {
  TerminalPanel& p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  return EnabledLocked(p);
}

void PanelEnable(bool on) {
  TerminalPanel& p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  p.decided = true;
  p.enabled = on;
}

void ShowLine(const std::string& line) {
  TerminalPanel& p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  std::string out;
  if (p.enabled && p.lines_drawn > 0 && InForeground(STDERR_FILENO)) {
    // The message takes the panel's place; the panel comes back below it.
    EraseLocked(p, out);
    p.dirty = true;
  }
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
}

void ShowMessage(const std::string& text, const std::string& caption) {
  ShowLine(MakeVisible(caption + ": " + text, Visible::kScreen));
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
