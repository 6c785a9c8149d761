// DELR and DELL: delete remote and local files, one name or a pattern, each
// deletion confirmed unless a setting says otherwise.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/log.h"
#include "ftp/control.h"
#include "core/outcome.h"
#include "multi/tempscript.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "core/steps.h"

namespace vanto {
namespace {

constexpr const char* kConfirm =
    "Are you sure you want to delete %s?  Select No to exit VANTO now.  See the documentation on "
    "how to get rid of this message.  It is a safety precaution only.";

bool Confirmed(const std::string& what) {
  return AskYesNo(Format(kConfirm, MakeVisible(what, Visible::kField).c_str()), "VANTO");
}

// A pattern: the temporary script lists the remote directory, and the name
// list adds one DELR line per match.
int StartPattern(Session& s, const std::string& arg) {
  s.SavedCommandCount = s.CommandCount;
  s.MultiCommand = kCmdDELR;
  s.TempScriptOffset = 0;
  if (!CreateTempScript(s)) {
    return Fail(s, FailKind::kLocalWrite, "Can not create temp script file(2).");
  }
  std::string lines;
  if (s.TransferType != 'A') {
    lines = "TYPE A\r\n";
    s.RestoreBinary = 1;
  }
  lines += "NLST " + arg + "\r\n";
  if (!AppendTempScript(s, lines)) return 0;
  return RunTempScript(s);
}

// "DeleteAfterGet": the line that follows each retrieve of a multiple get.
// The file goes only when that retrieve brought it in whole; the setting is
// the user's confirmation, so nothing is asked (but the debug prompt).
// DELE of `arg`, logged under Debug and asked under DebugMessages.
int SendDele(Session& s, const std::string& arg) {
  const std::string request = "DELE " + arg + "\r\n";
  DebugLine(s, request);
  if (s.DebugMessages == 1 && !DebugPrompt(s, request)) {
    return CommandFailed(s, "User Selected No to Debug Message.");
  }
  if (!SendRequest(s, request, "Winsock Error %d On send() in ExecDELR.")) return 0;
  s.CurrentState.WaitingForResponseCode = 1;
  return 1;
}

int StartDeleteAfterGet(Session& s, const std::string& arg) {
  if (s.LastFetched != arg) {
    LogWrite(s, "*** " + MakeVisible(arg, Visible::kField) +
                    " was not fetched and stays on the server\r\n");
    return CommandDone(s);
  }
  s.LastFetched.clear();
  PanelSetText(kFieldDest, arg);
  return SendDele(s, arg);
}

int StartDELR(Session& s) {
  s.IdleSeconds = 0;
  PanelSetText(kFieldCommand, "Delete Remote File(s)");
  const std::string arg = s.CurrentCommand.Text;
  if (arg.empty()) {
    return CommandFailed(s, "DELR needs the name of the remote file to delete\r\n");
  }
  // A name, even one holding '*' or '?': the file just fetched.
  if (DeletingAfterGet(s)) return StartDeleteAfterGet(s, arg);
  if (arg.find_first_of("*?") != std::string::npos) return StartPattern(s, arg);
  if (const std::string why = KeptAfter550(s, arg); !why.empty()) {
    // Still on the server and never fetched (a file being written when the
    // multiple get asked for it): deleting it would lose it.
    const std::string text = MakeVisible(arg, Visible::kField) + " not deleted: " + why + "\r\n";
    LogWrite(s, "*** " + text);
    if (s.SavedCommandCount == 0) return CommandFailed(s, text);
    NoteLaterFailure(s, text);
    return CommandDone(s);
  }
  PanelSetText(kFieldDest, arg);
  if (s.DeleteOverRide == 0 && !Confirmed(arg)) {
    return CommandFailed(s, "User selected no on prompt to delete\r\n");
  }
  return SendDele(s, arg);
}

int StartDELL(Session& s) {
  s.IdleSeconds = 0;
  PanelSetText(kFieldCommand, "Delete Local File(s)");
  const std::string& arg = s.CurrentCommand.Text;
  const size_t cut = arg.find_last_of("\\/");
  if (cut == std::string::npos) {
    return CommandFailed(s, "DELL needs a local path with its directory, not \"" + arg + "\"\r\n");
  }
  const std::string path = MapLocalPath(arg, s.SettingsPath);
  const size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash);
  const std::vector<std::string> names = MatchingEntries(dir, path.substr(slash + 1));
  if (names.empty()) {
    if (FlagSetting(s, "DELLCanDoNothing")) {
      return CommandDone(s);
    }
    s.ErrorText =
        "Call to opendir() returned NULL in ExecMPUT (No Such Directory or No Matching Files)";
    return 0;
  }
  // Shown with the separator the script wrote.
  const std::string shown_dir = arg.substr(0, cut + 1);
  for (const std::string& name : names) {
    // The entry itself, not its name read through the path rules again.
    const std::string real = (dir.empty() ? "" : dir) + "/" + name;
    if (!IsReadableRegularFile(real)) continue;  // directories, unreadable files
    const std::string full = shown_dir + name;
    if ((s.DeleteOverRide == 0 || s.DebugMessages == 1) && !Confirmed(full)) {
      return CommandFailed(s, "User selected no on prompt to delete");
    }
    LogWrite(s, "*** VANTO is deleting " + full + "\r\n");
    ::unlink(real.c_str());
  }
  return CommandDone(s);
}

}  // namespace

int ExecDELR(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase == Phase::Start) return StartDELR(s);
  if (phase != Phase::Network || msg != CONTROLMSG || event != FD_READ) return 1;
  s.IdleSeconds = 0;
  const int r = ReadAndCheck(s, "250 ");
  if (r < 0) return 0;
  if (r == 1) {
    s.Reply550 = 0;  // a vanished file inside a generated script counts as deleted
    CommandDone(s);
  }
  return 1;
}

int ExecDELL(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase == Phase::Start) return StartDELL(s);
  if (phase == Phase::Network && msg == CONTROLMSG && event == FD_WRITE) s.IdleSeconds = 0;
  return 1;
}

}  // namespace vanto
