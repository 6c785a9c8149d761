/*
 * Formatting and logging helpers shared by a session's code: printf-style Format, a local
 * timestamp, and writes to the log and error log with control characters escaped. It also emits
 * debug lines, echoed to the screen in verbose mode, the header line, the report of a failure that
 * ends a run, and the yes/no prompt shown before a request is sent.
 */
#include "app/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/terminal.h"
#include "platform/text.h"
#include "app/explain.h"

namespace vanto {

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // A first pass with no buffer only measures the text; it uses up ap, so the second pass runs on
  // the copy ap2. A negative count (an encoding error) or zero leaves the result empty.
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // The extra byte is room for the terminator that vsnprintf writes; the string is cut back to n
    // afterwards.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string AsctimeNow() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // The % 7 and % 12 keep the table indexes in range; the day of the month is zero-padded to two
  // digits.
  return Format("%s %s %02d %02d:%02d:%02d %d", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

// Every log write goes through here: control characters other than TAB, CR
// and LF are written as visible escapes, so that a hostile server cannot put
// terminal controls into a file the user will look at.
void LogWrite(Session& s, std::string_view text) {
  s.LogFile.Write(MakeVisible(text, Visible::kLogFile));
}

void LogBoth(Session& s, std::string_view text) {
  // The text is escaped once, so both logs get the same bytes.
  const std::string shown = MakeVisible(text, Visible::kLogFile);
  s.ErrorLogFile.Write(shown);
  s.LogFile.Write(shown);
}

namespace {
// This flag is process-wide and is shared by every session.
bool g_verbose = false;
}  // namespace

void SetVerboseTrace(bool on) { g_verbose = on; }

void DebugLine(Session& s, std::string_view text) {
  // Debug lines appear only when Debug is 1, and each goes to both logs with the prefix "*** ".
  if (s.Debug != 1) return;
  std::string line = "*** ";
  line += text;
  LogBoth(s, line);
  if (g_verbose) {
    std::string shown = MakeVisible(line, Visible::kScreen);
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    ShowLine(shown);
  }
}

void LogHeader(Session& s, const char* word) {
  std::string line = "*** VANTO v";
  line += kVersion;
  line += ' ';
  line += AsctimeNow();
  line += " - ";
  line += word;
  // The header ends in CRLF, like the other log lines.
  line += "\r\n";
  LogWrite(s, line);
}

void LogError2(Session& s, const std::string& message) {
  Trace(s, "Beginning of LogError2\r\n");
  s.Failed = 1;
  s.ErrorLogFile.Write(MakeVisible(message, Visible::kLogFile));
  // The cancel case is told by the exact text "User Cancelled\r\n"; any other wording still gets a
  // message box.
  if (s.Silent != 1 && message != "User Cancelled\r\n") {
    ShowMessage(ScreenMessage(s, message), "VANTO Error");
    // Beside the message itself: what failed, named (host and port, file,
    // the plain reason).
    std::string named = ExplainFailure(s, message);
    if (!named.empty()) ShowLine("vanto: " + named);
  }
  Trace(s, "End of LogError2\r\n");
}

bool DebugPrompt(Session& s, const std::string& request, bool www) {
  // With DebugMessages off, every request goes ahead without asking.
  if (s.DebugMessages != 1) return true;
  std::string question =
      Format(www ? "About to send %s to the WWW server.  Continue?"
                 : "About to send %s to the FTP server.  Continue?",
             request.c_str());
  if (AskYesNo(question, "VANTO Debug")) return true;
  // When the user answers No, the caller gets false and ErrorText holds the reason.
  s.ErrorText = "User Selected No to Debug Message\r\n";
  return false;
}

}  // namespace vanto
