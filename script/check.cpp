// The script checker. It drives the run's own loader and parser over the
// script with a simulated session (no network, no file written), lists the
// commands a run would take and tells the slips that the script rules turn
// into a quiet "Success": an unknown word, a line dropped for its ';', two
// empty lines, a transfer in ASCII type, and the like.
#include "script/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/log.h"
#include "core/settings.h"
#include "ftp/connect.h"
#include "script/settings_check.h"
#include "platform/ini.h"
#include "script/command_table.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "script/parser.h"

namespace vanto {
namespace {

// The longest script line the command buffer holds (512 with its terminator).
constexpr size_t kMaxLine = 511;

// Every word, argument and path quoted in a finding or in a listed command goes through this
// before it is printed.
std::string Shown(std::string_view text) { return MakeVisible(text, Visible::kField); }

// This is the text up to the first blank, or the whole line when there is none. Only ' ' separates
// words here, so "STOR a b" gives "STOR".
std::string FirstWord(const std::string& line) { return line.substr(0, line.find(' ')); }


// The lines of the loaded script: where each starts, and its text without
// the line end.
struct RawLine {
  // This is the byte offset of the line's first character in ScriptText, and LineOf searches by
  // it.
  uint64_t start = 0;
  std::string text;
};

// Each '\n' ends a line, and every '\r' before it is trimmed. A last line with no '\n' is kept
// only when it holds text, so a script that ends in '\n' gets no empty last line. Example:
// "A\r\n\nB" gives {0,"A"}, {3,""} and {4,"B"}.
std::vector<RawLine> SplitLines(const std::vector<char>& text) {
  std::vector<RawLine> lines;
  RawLine cur;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      while (!cur.text.empty() && cur.text.back() == '\r') cur.text.pop_back();
      lines.push_back(std::move(cur));
      cur = RawLine{};
      // This is set after the reset, because RawLine{} puts start back to 0.
      cur.start = i + 1;
    } else {
      cur.text.push_back(text[i]);
    }
  }
  if (!cur.text.empty()) {
    while (!cur.text.empty() && cur.text.back() == '\r') cur.text.pop_back();
    lines.push_back(std::move(cur));
  }
  return lines;
}

// The number (from 1) of the line that holds the byte at `pos`.
uint64_t LineOf(const std::vector<RawLine>& lines, uint64_t pos) {
  // upper_bound finds the first line that starts after pos, so the number of lines before it is
  // the 1-based number of the line holding pos. With starts 0, 3, 4 and pos 3 the result is 2. The
  // max gives 1 for a script with no lines.
  auto after = std::upper_bound(lines.begin(), lines.end(), pos,
                                [](uint64_t p, const RawLine& l) { return p < l.start; });
  return std::max<uint64_t>(1, static_cast<uint64_t>(after - lines.begin()));
}

bool IsBlank(const std::string& line) {
  // An empty line counts as blank, and so does a line of spaces, tabs or '\r' only.
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

// Lines with anything on them after line `line` (counted from 1).
uint64_t LinesAfter(const std::vector<RawLine>& lines, uint64_t line) {
  // Lines are indexed from 0, so starting at index `line` skips line `line` itself and every line
  // before it.
  uint64_t n = 0;
  for (uint64_t i = line; i < lines.size(); ++i)
    if (!IsBlank(lines[i].text)) ++n;
  return n;
}

std::string Plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Why the run ends at a parse from `from` that yielded NONE; empty when it
// is the plain end of the script (or an explicit NONE).
std::string StopReason(Session& s, uint64_t from, uint64_t& line, bool for_note) {
  // `for_note` picks the past-tense wording of the note after a run over the wording of --check.
  // An empty result means the stop is not reported.
  const std::vector<RawLine> lines = SplitLines(s.ScriptText);
  uint64_t start = 0;
  const std::string collected = PeekScriptLine(s, from, &start);
  // When nothing is collected from `from`, the stop is taken as the two empty lines. It is
  // reported only if a non-blank line follows.
  if (collected.empty()) {
    line = LineOf(lines, from);
    const uint64_t after = LinesAfter(lines, line);
    if (after == 0) return "";
    if (for_note)
      return "the script ended at line " + std::to_string(line) + " at two empty lines; " +
             Plural(after, "line after them was", "lines after them were") + " not run";
    return "two empty lines end the script here: " +
           Plural(after, "line after them is", "lines after them are") +
           " never read (a run stops here and reports Success)";
  }
  line = LineOf(lines, start);
  const std::string word = FirstWord(collected);
  // NONE in any case ends the script on purpose and is not reported.
  if (AsciiUpper(word) == "NONE") return "";
  const uint64_t after = LinesAfter(lines, line);
  if (for_note)
    return "the script ended at line " + std::to_string(line) + ": '" + Shown(word) +
           "' is not a command; " + Plural(after, "line after it was", "lines after it were") +
           " not run";
  return "'" + Shown(word) + "' is not a command: a run ends here as at the end of the script " +
         "and reports Success; " + Plural(after, "line after it is", "lines after it are") +
         " never read";
}


// An empty word is not a number.
bool AllDigits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Drive letters in an argument ("C:\in\a.txt", "name:C:\x") that section
// [Drives] of vanto.ini does not map.
void CheckDrives(const Session& s, const std::string& arg, uint64_t line, CheckReport& r) {
  // A letter followed by ':' counts as a drive only at the start of the argument or after a blank
  // or ':', and only when '\' or '/' or the end of the argument follows. So "C:\in" and
  // "name:C:\x" match, while "http:" does not, since a 't' comes before the 'p'. The reported path
  // runs to the next blank, and only the first unmapped drive of an argument is reported.
  for (size_t p = 0; p + 1 < arg.size(); ++p) {
    const unsigned char c = static_cast<unsigned char>(arg[p]);
    if (!std::isalpha(c) || arg[p + 1] != ':') continue;
    if (p > 0 && arg[p - 1] != ' ' && arg[p - 1] != ':') continue;
    if (p + 2 < arg.size() && arg[p + 2] != '\\' && arg[p + 2] != '/') continue;
    const std::string drive(1, static_cast<char>(std::toupper(c)));
    if (!IniGetString("Drives", drive, "", s.SettingsPath).empty()) continue;
    size_t end = arg.find(' ', p);
    const std::string path = arg.substr(p, end == std::string::npos ? std::string::npos : end - p);
    r.findings.push_back({line, "drive " + drive + ": is not mapped in section [Drives] of " +
                                    s.SettingsPath + ", so " + Shown(path) + " names " +
                                    Shown(MapLocalPath(path, s.SettingsPath)) + " (add " + drive +
                                    "=/some/dir there)"});
    return;
  }
}

// A line that holds ';' is dropped whole: name what is lost with it.
void CheckRemark(const RawLine& raw, uint64_t line, CheckReport& r) {
  // Leading spaces are skipped. A line with nothing but spaces before its ';' is a plain remark
  // and is not reported. Text up to a '=' among the first four characters is cut off first, so
  // "1=STOR a;b" names STOR.
  const size_t semi = raw.text.find(';');
  if (semi == std::string::npos) return;
  std::string before = raw.text.substr(0, semi);
  size_t first = before.find_first_not_of(' ');
  if (first == std::string::npos) return;  // a remark line
  before.erase(0, first);
  const size_t eq = before.find('=');
  if (eq != std::string::npos && eq < 4) before.erase(0, eq + 1);
  const std::string word = FirstWord(before);
  if (word.empty()) return;
  r.findings.push_back({line,
                        "this line holds ';', so the whole line is a remark and is dropped: "
                        "the command '" + Shown(word) +
                            "' on it is lost (a ';' anywhere in a line, even inside a password "
                            "or a quoted argument, drops the line)",
                        true});
}


}  // namespace

std::string ScriptReadProblem(const std::string& path) {
  struct stat st;
  // The stat errors are told first, before any open is tried.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "no such file";
    if (errno == ENOTDIR) return "a part of the path is not a directory";
    if (errno == EACCES) return "permission denied";
    return std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  // O_NONBLOCK keeps this open from waiting on a FIFO that has no writer. The open comes before
  // the regular-file test, so a permission problem on a device is told as such.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == EACCES ? "permission denied" : std::strerror(errno);
  ::close(fd);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  // The file exists, is regular and opens, yet the loader failed on it.
  return "read error";
}

bool CheckScriptText(Session& s, CheckReport& r, std::string& why) {
  if (!LoadScript(s)) {
    why = ScriptReadProblem(s.ScriptPath);
    return false;
  }
  CheckLoadedScript(s, r);
  return true;
}

void CheckLoadedScript(Session& s, CheckReport& r) {
  if (IniGetInt("Settings", "Template", 0, s.ScriptSettingsPath) == 1)
    r.findings.push_back({0, "the script is a template (Template=1 in " + s.ScriptSettingsPath +
                                 "): a run refuses it, runs nothing and reports Failure"});
  // The setting is read as a run reads it, before the first line is parsed.
  s.PASVMode = SettingInt(s, "PASVMode", 0);
  const std::vector<RawLine> lines = SplitLines(s.ScriptText);

  // connected, user and logged feed NeedsMet. typed tells whether a type word came before, and
  // warned_type limits the ASCII warning to one per connection.
  bool connected = false, user = false, logged = false, typed = false, warned_type = false;
  // This is lowered at the stop, so that the ';' and length checks below cover only the lines a
  // run reads.
  uint64_t last_line = lines.size();  // the last line a run reads
  s.ScriptPos = 0;
  for (;;) {
    const uint64_t from = s.ScriptPos;
    uint64_t start = 0;
    // The peek comes before the parse, so that `start` can place the line that the parse then
    // consumes.
    const std::string collected = PeekScriptLine(s, from, &start);
    s.TempScriptActive = 0;
    s.CurrentState.DataPortReady = 1;  // list each transfer once, as written
    const int id = ParseNextCommand(s);
    const uint64_t line = LineOf(lines, collected.empty() ? from : start);
    if (id == kCmdNONE) {
      uint64_t stop = 0;
      std::string reason = StopReason(s, from, stop, false);
      if (!reason.empty()) r.findings.push_back({stop, reason, true});
      last_line = collected.empty() ? stop : line;
      break;
    }
    const CommandInfo& command = Command(id);
    // The first unmet need ends the check, as a run fails at that line.
    const bool allowed = NeedsMet(command.needs, connected, user, logged);
    const std::string name = command.name;
    if (!allowed) {
      r.findings.push_back({line, name + " needs " + NeedsText(command.needs) +
                                      ": a run fails here with \"CheckPreReq() FALSE\""});
      last_line = line;
      break;
    }

    const std::string word = AsciiUpper(FirstWord(collected));
    const std::string& arg = s.CurrentCommand.Text;
    std::string shown_name = name;
    // Variant words such as STOU or APPE are listed under their own word. Others go under the
    // command's name, so "PUT x" is listed as STOR.
    if (const CommandWord* w = FindCommandWord(word); w != nullptr && NamesVariant(*w))
      shown_name = word;
    std::string shown_arg = Shown(MaskedArgument(id, arg));
    r.commands.push_back("line " + std::to_string(line) + ": " + shown_name +
                         (shown_arg.empty() ? "" : " " + shown_arg));

    switch (id) {
      case kCmdCONN: {
        connected = true;
        std::string host, why;
        int port = 0;
        if (!SplitHostPort(arg, host, port, 21, &why))
          r.findings.push_back({line, "CONN \"" + Shown(arg) + "\": " + why + ": a run fails here"});
        // This applies when there is no ':' at all and the last word is all digits. For example,
        // "host 2121" is told to be written "host:2121". It may be raised beside the SplitHostPort
        // finding on the same line.
        const size_t blank = arg.rfind(' ');
        if (arg.find(':') == std::string::npos && blank != std::string::npos &&
            AllDigits(std::string_view(arg).substr(blank + 1)))
          r.findings.push_back(
              {line, "CONN \"" + Shown(arg) + "\": a port follows a colon (" +
                         Shown(arg.substr(0, arg.find(' '))) + ":" + arg.substr(blank + 1) +
                         "); written after a blank it becomes part of the host name and port 21 "
                         "is used"});
        break;
      }
      case kCmdUSER: user = true; break;
      case kCmdPASS: logged = true; break;
      case kCmdTYPE: typed = true; break;
      case kCmdQUIT:
        // After QUIT, a later CONN needs USER and PASS again, and its first transfer may be warned
        // about once more.
        connected = user = logged = typed = warned_type = false;
        break;
      case kCmdUDEF: {
        // There must be a word before the last one, and the last one must be exactly three digits.
        // "UDEF SITE UMASK 022 200" passes, while "UDEF 200" fails because it has no blank.
        const size_t blank = arg.rfind(' ');
        if (blank == std::string::npos || blank == 0 ||
            !(AllDigits(std::string_view(arg).substr(blank + 1)) && arg.size() - blank - 1 == 3))
          r.findings.push_back({line, "UDEF needs the expected reply code as its last word, as in "
                                      "\"UDEF SITE UMASK 022 200\": a run fails here"});
        break;
      }
      default:
        break;
    }
    if (command.moves_files && !typed && !warned_type) {
      warned_type = true;
      r.findings.push_back({line, name + " runs in ASCII type: no TYPE, BINARY or ASCII comes "
                                         "before it, so the line ends of a binary file are "
                                         "changed (put BINARY before it)"});
    }
    if (command.local_path) CheckDrives(s, arg, line, r);
    if (s.ScriptPos <= from) break;  // no progress: the end
  }

  // Line i+1 is lines[i]. Lines past the stop get neither check.
  for (uint64_t i = 0; i < lines.size() && i < last_line; ++i) {
    CheckRemark(lines[i], i + 1, r);
    if (lines[i].text.size() > kMaxLine)
      r.findings.push_back({i + 1, "the line is " + std::to_string(lines[i].text.size()) +
                                       " characters long; a script line holds at most " +
                                       std::to_string(kMaxLine)});
  }
  std::stable_sort(r.findings.begin(), r.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
}

std::string StrictScriptSlips(const Session& s) {
  // The checker moves the parser's position and flags: it reads a copy.
  auto probe = std::make_unique<Session>();
  // Only the paths and the script text are copied. Every other field of the probe keeps its
  // default.
  probe->ScriptPath = s.ScriptPath;
  probe->SettingsPath = s.SettingsPath;
  probe->ScriptSettingsPath = s.ScriptSettingsPath;
  probe->ScriptText = s.ScriptText;
  probe->ScriptLength = s.ScriptLength;
  CheckReport r;
  CheckLoadedScript(*probe, r);
  std::string text;
  // Only the quiet slips count here. Each gets a CRLF line end, and an empty result lets the run
  // go ahead.
  for (const Finding& f : r.findings)
    if (f.ends_quietly) text += "line " + std::to_string(f.line) + ": " + f.text + "\r\n";
  if (text.empty()) return text;
  return "StrictScript=1: nothing was run, as the script has slips that would end a run with "
         "Success:\r\n" + text;
}

int CheckScript(Session& s) {
  CheckReport r;
  std::string why;
  if (!CheckScriptText(s, r, why)) {
    std::fprintf(stderr, "vanto: cannot read the script %s: %s\n", Shown(s.ScriptPath).c_str(),
                 why.c_str());
    return 2;
  }
  for (const std::string& c : r.commands) std::printf("%s\n", c.c_str());
  // The strict setting changes only the wording of the quiet slips. The exit status does not
  // change.
  const bool strict = SettingInt(s, "StrictScript", 0) == 1;
  for (const Finding& f : r.findings) {
    const std::string text =
        f.text + (strict && f.ends_quietly ? " (StrictScript=1: a run fails at its start instead)" : "");
    if (f.line == 0)
      std::printf("warning: %s\n", text.c_str());
    else
      std::printf("warning: line %llu: %s\n", static_cast<unsigned long long>(f.line), text.c_str());
  }
  // The settings files, as a run reads them.
  const std::vector<SettingsFinding> settings = CheckSettingsFiles(s);
  for (const SettingsFinding& f : settings) {
    if (f.line == 0)
      std::printf("warning: %s: %s\n", Shown(f.file).c_str(), f.text.c_str());
    else
      std::printf("warning: %s line %llu: %s\n", Shown(f.file).c_str(),
                  static_cast<unsigned long long>(f.line), f.text.c_str());
  }
  // Settings findings count toward the exit status, but the listed commands do not.
  const size_t total = r.findings.size() + settings.size();
  if (total == 0)
    std::printf("%s: nothing to report\n", Shown(s.ScriptPath).c_str());
  else
    std::printf("%s: %s\n", Shown(s.ScriptPath).c_str(), Plural(total, "finding", "findings").c_str());
  // Output is flushed before the exit status is handed back.
  std::fflush(stdout);
  return total == 0 ? 0 : 1;
}

void NoteScriptEnd(Session& s, uint64_t from) {
  uint64_t line = 0;
  // A plain end or an explicit NONE gives an empty reason and keeps no note.
  std::string reason = StopReason(s, from, line, true);
  if (reason.empty()) return;
  s.EndNote = "vanto: " + reason;
  // An unattended run's note is read in its log.
  LogWrite(s, "*** " + reason + "\r\n");
}

void PrintRunEndNote(Session& s) {
  if (s.EndNote.empty()) return;
  ShowLine(s.EndNote);
  // The note is cleared once shown, so it is printed only once.
  s.EndNote.clear();
}

}  // namespace vanto
