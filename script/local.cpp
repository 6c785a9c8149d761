// Commands that work on the local machine: EXEC, WFOR, WTIL, KILL, GOTO.
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/log.h"
#include "core/outcome.h"
#include "platform/event_loop.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "script/commands.h"

namespace vanto {
namespace {

// The waits' counters live for the program (one wait runs at a time).


// A whole number read as atoi reads it (leading blanks, a sign, the digits
// up to the first other character), held in 64 bits and saturated far
// beyond any wait, so that no text can overflow the sums made from it.
int64_t WholeNumber(const char* p) {
  constexpr int64_t kLimit = int64_t{1} << 40;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > kLimit) v = kLimit;
  }
  return negative ? -v : v;
}

// "A:B" into two whole numbers (an empty part is 0). False when the text has
// no colon.
bool SplitColon(const std::string& arg, int64_t& a, int64_t& b) {
  size_t colon = arg.find(':');
  if (colon == std::string::npos) return false;
  a = WholeNumber(arg.substr(0, colon).c_str());
  b = WholeNumber(arg.c_str() + colon + 1);
  return true;
}

}  // namespace

int ExecEXEC(Session& s, Phase phase, SocketMsg, int) {
  if (phase != Phase::Start) return 1;
  std::string cmdline = s.CurrentCommand.Text;
  ShowMode mode = TakeShowSwitch(cmdline);
  PanelSetText(kFieldCommand, "Executing Program");
  s.IdleSeconds = 0;
  if (!StartProgram(cmdline, mode)) {
    return CommandFailed(s, "WinExec() return an error in ExecEXEC()");
  }
  CommandDone(s);
  return 1;
}

int ExecWFOR(Session& s, Phase phase, SocketMsg, int) {
  if (phase == Phase::Start) {
    int64_t minutes = 0, seconds = 0;
    if (!SplitColon(s.CurrentCommand.Text, minutes, seconds)) {
      s.ErrorText = "WFOR needs a time span written M:S (minutes:seconds), not \"" +
                    s.CurrentCommand.Text + "\"\r\n";
      return 0;
    }
    // The tick counter counts half-seconds in an int: a longer wait (over
    // 34 years) cannot be counted and is refused rather than cut short.
    const int64_t target = (minutes * 60 + seconds) * 2;
    if (target > INT_MAX) {
      s.ErrorText = "WFOR wait too long: \"" + s.CurrentCommand.Text +
                    "\" (the longest is 17895697:03)\r\n";
      return 0;
    }
    s.IdleSeconds = 0;
    PanelSetText(kFieldCommand, "Wait");
    PanelSetText(kFieldLabel, "Time Remaining");
    if (!SetRunTimer(s, kWaitTimer, 500)) {
      return CommandFailed(s, "Failed to create Timer in ExecWTIL()");
    }
    s.CurrentState.WaitingForResponseCode = 1;
    s.Wait.Ticks = 0;
    s.Wait.Target = static_cast<int>(target);
    return 1;
  }
  if (phase != Phase::WaitTick) return 1;
  s.IdleSeconds = 0;
  ++s.Wait.Ticks;
  if (s.Wait.Ticks >= s.Wait.Target) {
    KillRunTimer(s, kWaitTimer);
    CommandDone(s);
    return 1;
  }
  // The time left, in whole seconds rounded up.
  const int left = (s.Wait.Target - s.Wait.Ticks + 1) / 2;
  const int h = left / 3600, m = left / 60 % 60, sec = left % 60;
  PanelSetText(kFieldBytes, h != 0 ? Format("%d:%.2d:%.2d", h, m, sec)
                            : m != 0 ? Format("%d:%.2d", m, sec) : Format(":%.2d", sec));
  return 1;
}

int ExecWTIL(Session& s, Phase phase, SocketMsg, int) {
  if (phase == Phase::Start) {
    int64_t hour = 0, minute = 0;
    if (!SplitColon(s.CurrentCommand.Text, hour, minute)) {
      s.ErrorText = "WTIL needs a clock time written H:M (24-hour), not \"" +
                    s.CurrentCommand.Text + "\"\r\n";
      return 0;
    }
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
      // Such a time never comes: refuse it rather than wait for ever.
      return CommandFailed(s, "WTIL time out of range (00:00 to 23:59): \"" + s.CurrentCommand.Text + "\"\r\n");
    }
    s.IdleSeconds = 0;
    PanelSetText(kFieldCommand, "Wait");
    PanelSetText(kFieldLabel, "Time Remaining");
    if (!SetRunTimer(s, kWaitTimer, 10000)) {
      return CommandFailed(s, "Failed to create Timer in ExecWTIL()");
    }
    s.CurrentState.WaitingForResponseCode = 1;
    s.Wait.Hour = static_cast<int>(hour);
    s.Wait.Minute = static_cast<int>(minute);
    return 1;
  }
  if (phase != Phase::WaitTick) return 1;
  s.IdleSeconds = 0;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  if (tm.tm_hour == s.Wait.Hour && tm.tm_min == s.Wait.Minute) {
    KillRunTimer(s, kWaitTimer);
    CommandDone(s);
    return 1;
  }
  int left = ((s.Wait.Hour * 60 + s.Wait.Minute - tm.tm_hour * 60 - tm.tm_min) % 1440 + 1440) % 1440;
  int h = left / 60, m = left % 60;
  PanelSetText(kFieldBytes, h != 0 ? Format("%d:%.2d", h, m) : Format(":%.2d", m));
  return 1;
}

int ExecKILL(Session& s, Phase phase, SocketMsg, int) {
  if (phase != Phase::Start) return 1;
  s.IdleSeconds = 0;
  s.SkipExistingLocal = 0;
  s.CommandCount = s.SavedCommandCount;
  s.SavedCommandCount = 0;
  // A file the generated lines had to leave out fails the run now that the
  // others have been moved.
  if (EndOfGeneratedLines(s) != 1) return 0;
  CommandDone(s);
  return 1;
}

int ExecGOTO(Session& s, Phase phase, SocketMsg, int) {
  if (phase != Phase::Start) return 1;
  DebugLine(s, "GOTO command has been removed");
  CommandDone(s);
  return 1;
}

}  // namespace vanto
