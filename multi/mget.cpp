// MGET, MGTC and MPUT: each writes a temporary script and ends at once; the
// sequencer then carries out its lines, and its KILL line returns the run
// to the main script.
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
#include "transfer/progress.h"

namespace vanto {
namespace {


int StartMGET(Session& s) {
  s.TempScriptOffset = 0;
  s.IdleSeconds = 0;
  PanelSetText(kFieldCommand, "Multiple Get");
  s.SavedCommandCount = s.CommandCount;
  // The NLST line splits the argument again; a form it cannot split is
  // refused here, before anything runs.
  const std::string& arg = s.CurrentCommand.Text;
  if (!SplitTransferArgument(s) || s.RemoteName.empty() || s.RemoteName == s.LocalName) {
    s.ErrorText = "Invalid transfer argument (expected a remote pattern and a local directory): " +
                  arg + "\r\n";
    return 0;
  }
  if (!CreateTempScript(s)) {
    return Fail(s, FailKind::kLocalWrite, "Can not create temp script file(2).");
  }
  s.MultiCommand = kCmdMGET;
  s.LastFetched.clear();
  std::string lines;
  if (s.TransferType != 'A') {
    lines = "TYPE A\r\n";
    s.RestoreBinary = 1;
  }
  lines += "NLST " + arg + "\r\n";
  if (!AppendTempScript(s, lines)) return 0;
  return RunTempScript(s);
}

int StartMPUT(Session& s) {
  if (!CreateTempScript(s)) {
    return Fail(s, FailKind::kLocalWrite, "Can not create temp script file(2)");
  }
  s.IdleSeconds = 0;
  PanelSetText(kFieldCommand, "Multiple Put");
  s.SavedCommandCount = s.CommandCount;
  if (!SplitTransferArgument(s)) return 0;
  if (s.RemoteName == s.LocalName || (!s.RemoteName.empty() && s.RemoteName.front() == '*'))
    s.RemoteName.clear();

  // The local pattern path: a directory and the pattern of its last part.
  const std::string path = MapLocalPath(s.LocalName, s.SettingsPath);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::vector<std::string> names = MatchingEntries(dir, pattern);
  if (names.empty()) {
    if (FlagSetting(s, "MPUTCanDoNothing")) {
      s.SavedCommandCount = 0;
      return CommandDone(s);
    }
    s.Failed = 1;
    s.ErrorText =
        "Call to opendir() returned NULL in ExecMPUT (No Such Directory or No Matching Files)";
    return 0;
  }
  const size_t cut = s.LocalName.find_last_of("\\/");
  s.LocalName = cut == std::string::npos ? std::string() : s.LocalName.substr(0, cut);

  std::string lines;
  for (const std::string& name : names) {
    if (std::string why = NameProblem(name); !why.empty()) {
      LogSkippedName(s, name, why);
      continue;
    }
    // The STOR line's local path goes through the path rules again, which
    // would read a '\' as a separator and drop trailing blanks.
    if (name.find('\\') != std::string::npos || name.back() == ' ') {
      LogSkippedName(s, name, "its local path can not be written into a transfer line");
      continue;
    }
    // Another user's link in a folder that others can write may lead to
    // any file of ours: it is not sent, and the run does not end well.
    if (std::string why = ForeignLinkProblem(dir + "/" + name); !why.empty()) {
      LogSkippedName(s, name, "another user's symbolic link in a folder that others can write");
      NoteLaterFailure(s, MakeVisible(why, Visible::kField) + "\r\n");
      continue;
    }
    if (!IsReadableRegularFile(dir + "/" + name)) continue;
    const std::string local_path = s.LocalName + "\\" + name;
    const std::string remote = s.RemoteName + name;
    const std::string local = local_path + " ";
    if (!SplitsBack(s, remote + " " + local, remote, local)) {
      LogSkippedName(s, name, "it can not be written into a transfer line unambiguously");
      continue;
    }
    PanelSetText(kFieldDest, local_path);
    lines += "PORT\r\nSTOR " + remote + " " + local + "\r\n";
  }
  lines += Format("KILL %d\r\n", s.SavedCommandCount);
  if (!AppendTempScript(s, lines)) return 0;
  return RunTempScript(s);
}

}  // namespace

int ExecMGET(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase == Phase::Start) return StartMGET(s);
  if (phase != Phase::Network) return 1;
  if (msg == CONTROLMSG && event == FD_WRITE) s.IdleSeconds = 0;
  if (msg == DATA && event == FD_WRITE) {
    s.IdleSeconds = 0;
    s.ClearToSendData = 1;
  }
  return 1;
}

int ExecMPUT(Session& s, Phase phase, SocketMsg, int) {
  if (phase != Phase::Start) return 1;
  return StartMPUT(s);
}

}  // namespace vanto
