/*
 * Builds and reports the plain-words account of the failure that ends a run. LogError2 writes the
 * raw message to the error log, then, unless the run is Silent or the failure is a cancel, shows
 * the message through ScreenMessage (a script-written local path swapped for its Linux path) and
 * adds the single line from ExplainFailure. ExplainFailure looks up the failure record for the
 * message with FailureOf and picks a reason by its kind, checking the file system again for
 * local-file failures. It builds "what on host:port: reason (server text)", or returns empty when
 * it has nothing to add.
 */
#include "app/explain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "script/check.h"
#include "script/command_table.h"

namespace vanto {
namespace {

std::string Shown(const std::string& text) { return MakeVisible(text, Visible::kField); }

std::string Trimmed(std::string text) {
  // Only trailing CR, LF and spaces go, so "550 No such file\r\n" becomes "550 No such file";
  // leading blanks and inner line ends stay.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}




// Why a local file cannot be opened for reading, found out again now.
std::string ReadProblem(const std::string& path) {
  struct stat st;
  // A missing file, a missing directory on the way or a directory that cannot be searched all end
  // here with the errno text.
  if (::stat(path.c_str(), &st) != 0) return ErrnoText(errno);
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the descriptor is only a probe
  // and is closed at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrnoText(errno);
  ::close(fd);
  // Empty means the file opens now; the caller then names the file without a reason.
  return "";
}

// Why a local file cannot be created, found out without creating it.
std::string CreateProblem(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    // An existing file counts as creatable when it can be written over.
    if (::access(path.c_str(), W_OK) != 0) return ErrnoText(errno);
    return "";
  }
  const size_t slash = path.rfind('/');
  // This is the directory part: no slash gives ".", a leading slash alone gives "/" (for "/x"),
  // and "/srv/out/a.csv" gives "/srv/out".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::stat(dir.c_str(), &st) != 0) return "the directory " + Shown(dir) + " does not exist";
  if (!S_ISDIR(st.st_mode)) return Shown(dir) + " is not a directory";
  // Adding an entry to a directory needs both write and search permission on it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    return "the directory " + Shown(dir) + " cannot take new files (" + ErrnoText(errno) + ")";
  return "";
}

// A local path as the script wrote it ("C:\in\x", "/srv/out\a.csv"): the
// Linux path it names, for the screen.
std::string LinuxPath(const Session& s, const std::string& path) {
  return MapLocalPath(path, s.SettingsPath);
}

}  // namespace

// Only the listed numbers get words; any other value, 0 included, comes out as "WinSock error N".
std::string WinsockReason(int error) {
  switch (error) {
    case 10061: return "connection refused";
    case 10060: return "connection timed out";
    case 10065: return "no route to host";
    case 10064: return "host is down";
    case 10051: return "network is unreachable";
    case 10050: return "network is down";
    case 10054: return "connection reset by the peer";
    case 10053: return "connection aborted";
    case 10049: return "address not available";
    case 10048: return "address already in use";
    case 10013: return "permission denied";
    case 10055: return "out of buffer space";
    case 11001: return "host not found";
    case 11002: return "temporary failure of the name server";
    case 11003: return "the name lookup failed";
    case 11004: return "the name has no address";
    default: return "WinSock error " + std::to_string(error);
  }
}

std::string ScreenMessage(const Session& s, const std::string& message) {
  // Only local open and create failures that recorded the path as written are rewritten; every
  // other message passes through unchanged.
  const FailureRec& f = FailureOf(s, message);
  if ((f.kind != FailKind::kLocalOpen && f.kind != FailKind::kLocalCreate) || f.written.empty())
    return message;
  // The path as the script wrote it gives way to the Linux path it names.
  const std::string named = "Filename=" + f.written;
  const size_t at = message.find(named);
  if (at == std::string::npos) return message;
  // at + 9 keeps "Filename=" (9 characters) and replaces only its first match: "Filename=C:\in\x
  // rest" with path "/srv/in/x" becomes "Filename=/srv/in/x rest".
  return message.substr(0, at + 9) + f.path + message.substr(at + named.size());
}

std::string ExplainFailure(const Session& s, const std::string& message) {
  // An empty message gives no line at all, whatever the failure kind.
  std::string said = Shown(Trimmed(ScreenMessage(s, message)));
  if (said.empty()) return "";
  const FailureRec& f = FailureOf(s, message);
  // A script that cannot be read is explained before any command is looked at.
  if (f.kind == FailKind::kScriptRead)
    return "cannot read the script " + Shown(s.ScriptPath) + ": " + ScriptReadProblem(s.ScriptPath) +
           " (" + said + ")";

  const int id = s.CurrentCommand.Id;
  const CommandInfo& command = Command(id);
  if (!command.explained) return "";
  const char* verb = command.name;
  const bool connected_cmd = command.reads_control;
  const std::string where =
      connected_cmd && !s.HostName.empty() ? Shown(s.HostName) + ":" + std::to_string(s.Port) : "";

  // What the command works on: the files of a transfer, else its argument
  // (never a password).
  std::string what = verb;
  // A transfer is named by its files, and the local side is added only when it differs from the
  // remote name: "RETR a.csv to /srv/in/a.csv", or "from" for STOR.
  if ((id == kCmdRETR || id == kCmdSTOR || id == kCmdLIST || id == kCmdNLST) &&
      (!s.RemoteName.empty() || !s.LocalName.empty())) {
    what += " " + Shown(s.RemoteName);
    if (s.LocalName != s.RemoteName)
      what += (id == kCmdSTOR ? " from " : " to ") + Shown(LinuxPath(s, s.LocalName));
  } else if (id != kCmdPASS && id != kCmdACCT && id != kCmdCONN && !s.CurrentCommand.Text.empty()) {
    what += " " + Shown(Trimmed(MaskedArgument(id, s.CurrentCommand.Text)));
  }

  std::string reason;
  switch (f.kind) {
    case FailKind::kLocalOpen: {
      // The reason is found again now, so it describes the file as it is at report time; if the
      // probe finds no problem, only the file is named.
      std::string why = ReadProblem(f.path);
      reason = "cannot open the local file " + Shown(f.path) + (why.empty() ? "" : ": " + why);
      break;
    }
    case FailKind::kLocalCreate: {
      std::string why = CreateProblem(f.path);
      reason = "cannot create the local file " + Shown(f.path) + (why.empty() ? "" : ": " + why);
      break;
    }
    case FailKind::kLocalWrite:
      // With no recorded local write problem there is nothing to add, so no line is made.
      if (s.LocalFileProblem.empty()) return "";
      reason = s.LocalFileProblem;
      break;
    case FailKind::kHttpLibrary:
      // Not the address: it may hold a user name and password.
      return "WGET needs the HTTP library libcurl (libcurl.so.4), which cannot be loaded: " +
             Shown(HttpLibraryError());
    case FailKind::kSocketEvent:
    case FailKind::kSocketCall:
    case FailKind::kLookup:
      // With no recorded socket error there is nothing to add, so no line is made.
      if (s.LastWinsockError == 0) return "";
      reason = WinsockReason(s.LastWinsockError);
      if (f.kind == FailKind::kSocketEvent &&
          (f.role == SocketRole::kData || f.role == SocketRole::kListen))
        reason = "data connection: " + reason;
      break;
    case FailKind::kReply:
      // The server's reply becomes the reason, and clearing said keeps it from being repeated in
      // parentheses at the end.
      reason = "the server refused it: " + said;
      said.clear();
      break;
    case FailKind::kPrerequisite:
      if (command.needs == Needs::kLogin && s.CurrentState.Connected == 1 &&
          s.CurrentState.UserAccepted == 1 && s.CurrentState.LoggedIn == 0 &&
          !s.LoginRefusal.empty()) {
        // The command is not at fault (nor named: it may be the PORT that a
        // transfer starts with): the login before it was refused.
        return "not logged in: the server refused the login (" + Shown(s.LoginRefusal) + ")" +
               (where.empty() ? "" : " on " + where) + " (" + said + ")";
      }
      reason = std::string("it needs ") + NeedsText(command.needs);
      // Only the bare verb is kept here, so the files or argument of a command that could not run
      // are not named.
      what = verb;
      break;
    case FailKind::kTimeout:
      reason = "no answer within the time-out (\"TimeOut\" " + std::to_string(s.TimeOut) + " seconds)";
      // The control connection's handshake is checked first, then the data connection's, then a
      // running transfer; only the first match is added.
      if (s.Socket.Control.Handshaking())
        reason += " during the TLS handshake";
      else if (s.Socket.Data.Handshaking())
        reason += " during the data connection's TLS handshake";
      else if (s.CurrentState.TransferInProgress == 1)
        reason += " during the transfer";
      break;
    default:
      // Every other failure kind gets no line.
      return "";
  }
  // For CONN the host follows after a space, as in "CONN host:21: connection refused"; other
  // commands read "RETR a.csv on host:21: ...".
  if (id == kCmdCONN) what = "CONN";
  std::string line = what;
  if (!where.empty()) line += (id == kCmdCONN ? " " : " on ") + where;
  line += ": " + reason;
  if (!said.empty()) line += " (" + said + ")";
  return line;
}

void LogError2(Session& s, const std::string& message) {
  Trace(s, "Beginning of LogError2\r\n");
  s.Failed = 1;
  s.ErrorLogFile.Write(MakeVisible(message, Visible::kLogFile));
  // A cancel is recorded in the error log only, with no message box and no explanation line.
  if (s.Silent != 1 && FailureOf(s, message).kind != FailKind::kCancel) {
    ShowMessage(ScreenMessage(s, message), "VANTO Error");
    // Beside the message itself: what failed, named (host and port, file,
    // the plain reason).
    std::string named = ExplainFailure(s, message);
    if (!named.empty()) ShowLine("vanto: " + named);
  }
  Trace(s, "End of LogError2\r\n");
}

}  // namespace vanto
