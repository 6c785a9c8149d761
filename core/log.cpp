#include "core/log.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/terminal.h"
#include "platform/text.h"

namespace vanto {

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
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
  return Format("%s %s %02d %02d:%02d:%02d %d", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

// Every log write goes through here: control characters other than TAB, CR
// and LF are written as visible escapes, so that a hostile server cannot put
// terminal controls into a file the user will look at.
// An extra connection's lines go to the run's log with its number in front.
namespace {

std::string Shown(Session& s, std::string_view text) {
  std::string shown = MakeVisible(text, Visible::kLogFile);
  if (s.Lane.Lead == nullptr || shown.empty()) return shown;
  const std::string tag = LaneTag(s);
  std::string out;
  out.reserve(shown.size() + tag.size());
  bool line_start = s.Lane.LineStart;
  for (char c : shown) {
    if (line_start) out += tag;
    out += c;
    line_start = c == '\n';
  }
  s.Lane.LineStart = line_start;
  return out;
}

}  // namespace

std::string LaneTag(const Session& s) {
  return s.Lane.Lead == nullptr ? std::string() : "[" + std::to_string(s.Lane.Number) + "] ";
}

void LogWrite(Session& s, std::string_view text) { LeadOf(s).LogFile.Write(Shown(s, text)); }

void LogBoth(Session& s, std::string_view text) {
  const std::string shown = Shown(s, text);
  LeadOf(s).ErrorLogFile.Write(shown);
  LeadOf(s).LogFile.Write(shown);
}

void DebugLine(Session& s, std::string_view text) {
  if (s.Debug != 1) return;
  std::string line = "*** ";
  line += text;
  LogBoth(s, line);
  if (s.VerboseTrace) {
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
  line += "\r\n";
  LogWrite(s, line);
}


namespace {

bool IsSecretVerb(std::string_view verb) {
  return SameNoCase(verb, "PASS") || SameNoCase(verb, "ACCT");
}

// DIAL's argument with its third field (the password) and anything after
// it masked; the fields are walked as the dial splitter walks them. An
// argument it cannot walk keeps only its first field.
std::string MaskedDialArgument(std::string_view arg) {
  if (arg.find("-hangup") != std::string_view::npos) return std::string(arg);
  size_t i = 0;
  for (int field = 0; field < 2; ++field) {
    if (i >= arg.size()) return std::string(arg);
    if (arg[i] == '"') {
      size_t close = arg.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
      if (i >= arg.size()) return std::string(arg);
      if (arg[i] != ',') break;
    } else {
      i = arg.find(',', i);
      if (i == std::string_view::npos) return std::string(arg);
    }
    ++i;  // the comma
    if (i < arg.size() && arg[i] == ' ') ++i;
    if (field == 1) {
      if (i >= arg.size()) return std::string(arg);
      return std::string(arg.substr(0, i)) + kMaskedSecret;
    }
  }
  // Unreadable: everything after the first comma may be a secret.
  const size_t comma = arg.find(',');
  if (comma == std::string_view::npos) return std::string(arg);
  return std::string(arg.substr(0, comma + 1)) + " " + kMaskedSecret;
}

}  // namespace

std::string MaskedAddress(std::string_view text) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", from)) {
    const size_t start = at + 3;
    size_t end = text.find_first_of("/?# \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view authority = text.substr(start, end - start);
    const size_t atsign = authority.rfind('@');
    const size_t colon = authority.find(':');
    out.append(text.substr(from, start - from));
    if (atsign != std::string_view::npos && colon != std::string_view::npos && colon < atsign) {
      out.append(authority.substr(0, colon + 1));
      out.append(kMaskedSecret);
      out.append(authority.substr(atsign));
    } else {
      out.append(authority);
    }
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

std::string MaskedRequest(std::string_view request) {
  const size_t blank = request.find(' ');
  if (blank == std::string_view::npos || !IsSecretVerb(request.substr(0, blank)))
    return std::string(request);
  size_t end = request.size();
  while (end > blank && (request[end - 1] == '\r' || request[end - 1] == '\n')) --end;
  return std::string(request.substr(0, blank + 1)) + kMaskedSecret + std::string(request.substr(end));
}

std::string MaskedArgument(int command_id, std::string_view argument) {
  switch (command_id) {
    case kCmdPASS:
    case kCmdACCT:
      return argument.empty() ? std::string() : std::string(kMaskedSecret);
    case kCmdDIAL:
      return MaskedDialArgument(argument);
    case kCmdWGET:
      return MaskedAddress(argument);
    case kCmdUDEF: {
      // "PASS secret 230": the verb, the mask, and the expected code.
      const size_t blank = argument.find(' ');
      if (blank == std::string_view::npos || !IsSecretVerb(argument.substr(0, blank)))
        return std::string(argument);
      std::string out = std::string(argument.substr(0, blank + 1)) + kMaskedSecret;
      const size_t last = argument.rfind(' ');
      if (last > blank) out += argument.substr(last);
      return out;
    }
    default:
      return std::string(argument);
  }
}

bool DebugPrompt(Session& s, const std::string& request, bool www) {
  if (s.DebugMessages != 1) return true;
  std::string question =
      Format(www ? "About to send %s to the WWW server.  Continue?"
                 : "About to send %s to the FTP server.  Continue?",
             request.c_str());
  if (AskYesNo(question, "VANTO Debug")) return true;
  s.ErrorText = "User Selected No to Debug Message\r\n";
  return false;
}

std::string ErrnoText(int err) {
  switch (err) {
    case ENOENT: return "no such file or directory";
    case EACCES: case EPERM: return "permission denied";
    case EISDIR: return "it is a directory";
    case ENOTDIR: return "a part of the path is not a directory";
    case ENOSPC: return "no space left on the device";
    case EROFS: return "read-only file system";
    default: {
      std::string t = std::strerror(err);
      if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
      return t;
    }
  }
}

void NoteLocalFileProblem(Session& s, const std::string& what, const std::string& path, int err) {
  NoteLocalFileProblem(s, what + " " + MakeVisible(path, Visible::kField) + ": " + ErrnoText(err));
}

void NoteLocalFileProblem(Session& s, const std::string& text) {
  s.LocalFileProblem = text;
  LogWrite(s, "*** " + text + "\r\n");
}

std::string DescriptorPath(int fd) {
  if (fd < 0) return "the local file";
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "the local file";
  return std::string(buf.data(), static_cast<size_t>(n));
}

void NoteWriteFailure(Session& s, int fd) {
  const int err = errno;
  NoteLocalFileProblem(s, "cannot write", DescriptorPath(fd), err);
}

}  // namespace vanto
