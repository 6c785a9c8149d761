// NLST: the remote names of a directory, through the shared data phase,
// into the name-list engine; the follow-up lines go into the temporary
// script, which is then rewound to the first of them.
#include "multi/nlst.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "core/log.h"
#include "core/ownfiles.h"
#include "ftp/control.h"
#include "core/outcome.h"
#include "multi/tempscript.h"
#include "multi/wildcard.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/terminal.h"
#include "core/steps.h"
#include "transfer/data_phase.h"
#include "transfer/dataconn.h"
#include "transfer/progress.h"

namespace vanto {
namespace {


bool HasWildcard(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

// One complete line of the list: its follow-up lines go into `out`.
void TakeLine(Session& s, std::string_view line, std::string& out) {
  const size_t cut = line.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? line : line.substr(cut + 1);
  if (const std::string why = NameProblem(name); !why.empty()) {
    LogSkippedName(s, line, why);
    return;
  }
  if (s.MultiCommand == kCmdDELR) {
    if (WildcardMatch(s.NlstPattern, name, s) != 1) return;
    if (HasWildcard(name)) {
      // The line would be read as a pattern again and delete other files.
      LogSkippedName(s, name, "a name holding '*' or '?' is not deleted");
      return;
    }
    std::string found = "DELR " + s.RemoteName + std::string(name) + "\r\n";
    Trace(s, "NLST Found File=" + found);
    out += found;
    return;
  }
  const std::string target = MapLocalPath(s.LocalName + "\\" + std::string(name), s.SettingsPath);
  if (s.SkipExistingLocal == 1 && IsReadableRegularFile(target) &&
      OwnFileAt(s.ListOwnFiles, target).empty())
    return;
  if (WildcardMatch(s.NlstPattern, name, s) != 1) return;
  if (const std::string what = OwnFileAt(s.ListOwnFiles, target); !what.empty()) {
    // A listed name must not replace the script, its settings or its logs.
    LogSkippedName(s, name, "it is " + what + " of this run (" + target + ")");
    NoteLaterFailure(s, MakeVisible(name, Visible::kField) + " not fetched: it would replace " +
                            what + " of this run (" + target + ")\r\n");
    return;
  }
  const std::string remote = s.RemoteName + std::string(name);
  const std::string local = s.LocalName + "\\" + std::string(name) + " ";
  if (!SplitsBack(s, remote + " " + local, remote, local)) {
    LogSkippedName(s, name, "it can not be written into a transfer line unambiguously");
    return;
  }
  PanelSetText(kFieldDest, std::string(name));
  std::string found = "RETR " + remote + " " + local + "\r\n";
  Trace(s, "NLST Found File=" + found);
  out += "PORT\r\n";
  out += found;
  // "DeleteAfterGet": the file goes on the server right after it has come
  // in whole (the delete checks that the retrieve before it did).
  if (s.DeleteAfterGet == 1) out += "DELR " + remote + "\r\n";
}

}  // namespace

bool TakeNameList(Session& s, std::string_view block) {
  Trace(s, "recv()!=0 FD_READ DATA\r\n");
  if (s.DebugEx == 1) {
    Trace(s, "Data Buffer Follows\r\n");
    Trace(s, block);
    Trace(s, "\r\n");
  }
  NameListLines& lines = s.DataPhase.NameList;
  Trace(s, lines.carrying() ? "HoldOver[0]!=NL FD_READ DATA\r\n" : "HoldOver[0]==NL FD_READ DATA\r\n");
  Trace(s, "Starting NLST Loop\r\n");

  std::string out;
  lines.Take(block, [&s, &out](std::string_view line, bool overlong) {
    if (overlong)
      LogSkippedName(s, std::string(line.substr(0, 64)) + "...", "name-list line too long");
    else
      TakeLine(s, line, out);
  });
  s.BytesText = Format("Bytes Received: %" PRIu64, lines.total());
  // Only a temporary script keeps the follow-up lines; an NLST of the main
  // script lists and matches, and what it found goes nowhere.
  if (out.empty() || s.TempScriptActive != 1 || !s.TempScriptFile.valid()) return true;
  return AppendTempScript(s, out);
}

namespace {

// The name list is complete: the KILL line ends it, and the reader goes on
// with the first line appended (right after the NLST line).
int FinishList(Session& s) {
  if (s.TempScriptActive == 1 && s.TempScriptFile.valid()) {
    if (!AppendTempScript(s, Format("KILL %d\r\n", s.SavedCommandCount))) return 0;
    s.TempScriptFile.Seek(s.TempScriptOffset + 1, SEEK_SET);
  }
  return CommandDone(s);
}

// The end by the confirmed close, or by the final reply after it.
int FinishAfterClose(Session& s) {
  s.Socket.Data.Close();
  s.LocalName.clear();
  s.RemoteName.clear();
  s.CurrentState.DataPortReady = 0;
  return FinishList(s);
}

const DataPhase kNlstPhase{
    .recv_error = "Winsock Error %d On recv() in ExecNLST\r\n",
    .close_peeks = 2,
    .traced = false,
    .zero_trace = "recv()==0 FD_READ DATA\r\n",
    .sink = {.take = TakeNameList, .abandon = [](Session&) {}},
    .finish = FinishAfterClose,
    .close_clears_send = true,
};

int Start(Session& s) {
  if (s.TempScriptActive == 1) s.TempScriptFile.Seek(0, SEEK_END);
  PanelSetText(kFieldCommand, "Process Remote File List");
  s.NlstPattern.clear();
  s.DataPhase.NameList.Start();
  s.ListOwnFiles.clear();
  if (s.TempScriptActive == 1 && s.MultiCommand != kCmdDELR) s.ListOwnFiles = RunOwnFiles(s);
  StartDataPhase(s);
  s.IdleSeconds = 0;

  // The remote part: a remote delete's whole argument, and so is an NLST of
  // the main script's; a multiple get's NLST line also names the local
  // directory.
  std::string remote = s.CurrentCommand.Text;
  if (s.TempScriptActive == 1 && s.MultiCommand != kCmdDELR) {
    if (!SplitTransferArgument(s)) return 0;
    if (s.RemoteName == s.LocalName) {
      s.ErrorText = "Invalid transfer argument (expected a remote pattern and a local directory): " +
                    s.CurrentCommand.Text + "\r\n";
      return 0;
    }
    remote = s.RemoteName;
  }
  const size_t cut = remote.find_last_of("/\\");
  if (cut == std::string::npos) {
    s.NlstPattern = remote;
    s.RemoteName.clear();
  } else {
    s.NlstPattern = remote.substr(cut + 1);
    s.RemoteName = remote.substr(0, cut + 1);
  }
  const std::string request = s.RemoteName.empty() ? "NLST\r\n" : "NLST " + s.RemoteName + "\r\n";
  s.CurrentState.TransferInProgress = 1;
  if (!LogAndConfirm(s, request, request)) return 0;
  if (!SendRequest(s, request, "Winsock Error %d On send() in ExecNLST\r\n")) return 0;
  if (DataRequestSent(s) == 0) return 0;
  s.CurrentState.WaitingForResponseCode = 1;
  return 1;
}

int FinalReply(Session& s) {
  s.IdleSeconds = 0;
  Trace(s, "case FD_READ CONTROLMSG\r\n");
  const int r = ReadAndCheck(s, "226 ");
  if (r < 0) return 0;
  if (r == 0) return 1;
  if (s.Reply550 == 1) {
    // Nothing to list (inside a temporary script): the list ends here.
    s.Reply550 = 0;
    Trace(s, s.DataAccepted == 1 ? "Accepted connection followed by 550\r\n"
                                 : "No Accepted connection followed by 550\r\n");
    s.CurrentState.WaitingForResponseCode = 0;
    s.CurrentState.TransferInProgress = 0;
    s.Socket.Data.Close();
    // The prepared connection serves the next transfer only while its
    // listener still waits; a connected one has just been closed.
    if (!s.Socket.Listen.valid()) s.CurrentState.DataPortReady = 0;
    return FinishList(s);
  }
  s.CurrentState.DataPortReady = 0;
  s.CurrentState.WaitingForResponseCode = 0;
  Trace(s, "pVANTO->CurrentState.WaitingForResponseCode=FALSE\r\n");
  if (s.CurrentState.TransferInProgress == 1) return 1;
  Trace(s,
        "pVANTO->CurrentState.TransferInProgress==FALSE&&pVANTO->CurrentState."
        "WaitingForResponseCode==FALSE\r\n");
  Trace(s, "CheckFor closesocket(Data)\r\n");
  Trace(s, "SetStatus() CONTROLMSG\r\n");
  return FinishAfterClose(s);
}

}  // namespace

int ExecNLST(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase == Phase::Start) return Start(s);
  if (phase != Phase::Network) return 1;
  if (msg == CONTROLMSG && event == FD_READ) return FinalReply(s);
  if (msg == CONTROLMSG && event == FD_WRITE) {
    s.IdleSeconds = 0;
    return 1;
  }
  if (msg == LISTEN && event == FD_ACCEPT) {
    s.IdleSeconds = 0;
    return AcceptStep(s, kAcceptNLST);
  }
  if (msg != DATA) return 1;
  switch (event) {
    case FD_READ:
      Trace(s, "FD_READ DATA\r\n");
      return DataPhaseRead(s, kNlstPhase);
    case FD_WRITE:
      s.ClearToSendData = 1;
      return 1;
    case FD_CLOSE:
      return DataPhaseClose(s, kNlstPhase);
    default:
      return 1;
  }
}

}  // namespace vanto
