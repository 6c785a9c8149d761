// RETR: one remote file into a local file. The command ends when both the
// final reply and the confirmed close of the data connection have been seen,
// in either order.
#include <unistd.h>

#include <cinttypes>

#include "app/explain.h"
#include "app/log.h"
#include "ftp/control.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/terminal.h"
#include "script/commands.h"
#include "transfer/data_phase.h"
#include "transfer/dataconn.h"
#include "transfer/progress.h"

namespace vanto {
namespace {

// Data that the server announced but that did not arrive is a failed
// transfer, even when the server reports success (image type only: in ASCII
// type the line ends may change the count).
bool Incomplete(Session& s) {
  const TransferProgress& p = s.DataPhase.Progress;
  // A resumed download holds the part file's bytes too.
  const uint64_t have = s.RestartAt + p.Bytes;
  if (s.TransferType != 'I' || s.ExpectedSize == 0 || have >= s.ExpectedSize) return false;
  s.ErrorText = Format("Transfer of %s incomplete: %" PRIu64 " of %" PRIu64 " bytes received\r\n",
                       p.StatName.c_str(), have, s.ExpectedSize);
  return true;
}

int Finish(Session& s) {
  const TransferProgress& p = s.DataPhase.Progress;
  s.LocalName.clear();
  s.RemoteName.clear();
  s.CurrentState.TransferInProgress = 0;
  if (s.Reply550 == 0) {
    s.Socket.Data.Close();
    if (Incomplete(s)) return 0;
    s.LocalFile.Close();
    if (!KeepDownload(s)) return 0;
    if (s.StatFileOpen == 1) WriteStatLine(s, p.StartTime, ProcessClockMs(), p.Bytes, p.StatName);
  }
  s.LocalFile.Close();
  // A file skipped after a 550 leaves the data connection to the next
  // transfer as it was, its writability included: a STOR that reuses it
  // would otherwise wait for a write event that has already come.
  if (s.Reply550 == 0) s.ClearToSendData = 0;
  s.Reply550 = 0;
  return CommandDone(s);
}

// Each block: the progress display, then the local file.
bool TakeBlock(Session& s, std::string_view block) {
  ProgressUpdate(s, s.DataPhase.Progress);
  if (s.LocalFile.Write(block.data(), block.size()) != static_cast<int64_t>(block.size())) {
    NoteWriteFailure(s, s.LocalFile.fd());
    Trace(s, "_lwrite() returned HFILE_ERROR in ExecRETR()\r\n");
    s.ErrorText = "_lwrite() returned HFILE_ERROR in ExecRETR()";
    return false;
  }
  return true;
}

// In image type the received bytes go from the socket to a regular local
// file without passing through the program.
int DirectFile(Session& s) {
  if (s.TransferType != 'I' || !ZeroCopyEnabled() || !IsRegularFd(s.LocalFile.fd())) return -1;
  return s.LocalFile.fd();
}

const DataPhase kRetrPhase{
    .recv_error = "Winsock Error %d On recv() in ExecRETR()\r\n",
    .close_peeks = 2,
    .traced = true,
    .zero_trace = "returnvalue==0 in ExecRETR()\r\n",
    .write_error = "_lwrite() returned HFILE_ERROR in ExecRETR()",
    .sink = {.take = TakeBlock,
             .abandon = [](Session& s) { s.LocalFile.Close(); },
             .direct_fd = DirectFile},
    .finish = Finish,
};

int SendRetr(Session& s);

int Start(Session& s) {
  s.Reply530Count = 0;
  StartDataPhase(s);
  s.IdleSeconds = 0;
  PanelSetText(kFieldCommand, "Retrieve File");
  PanelSetText(kFieldLabel, "Bytes Received");
  s.ExpectedSize = 0;
  if (!SplitTransferArgument(s)) return 0;
  s.DataPhase.Progress.StatName = s.RemoteName;
  PanelSetText(kFieldSource, ShortenName(s.RemoteName, 35, 31));
  PanelSetText(kFieldDest, ShortenName(s.LocalName, 29, 25));
  s.RestStep = 0;
  if (s.RestartAt > 0) {
    // A kept part file: the server is asked to start where it ends.
    const std::string rest = Format("REST %" PRIu64 "\r\n", s.RestartAt);
    if (!LogAndConfirm(s, rest, rest)) return 0;
    if (!SendRequest(s, rest, "Winsock Error %d On send() in ExecRETR()\r\n")) return 0;
    s.RestStep = 1;
    s.CurrentState.WaitingForResponseCode = 1;
    return 1;
  }
  return SendRetr(s);
}

// The reply to REST: 350 goes on from the part file's end; a refusal starts
// the file again from its first byte.
int RestReply(Session& s) {
  int r = ReadAndCheck(s, "350 ");
  if (r == 0) return 1;
  s.RestStep = 0;
  if (r < 0 || s.Reader.LastCode != "350 ") {
    s.ErrorText.clear();
    s.RestartAt = 0;
    if (s.LocalFile.Seek(0, SEEK_SET) != 0 || ::ftruncate(s.LocalFile.fd(), 0) != 0) {
      NoteWriteFailure(s, s.LocalFile.fd());
      return CommandFailed(s, "_lwrite() returned HFILE_ERROR in ExecRETR()");
    }
  }
  return SendRetr(s);
}

int SendRetr(Session& s) {
  std::string request = "RETR " + s.RemoteName + "\r\n";
  if (!LogAndConfirm(s, request, request)) return 0;
  if (!SendRequest(s, request, "Winsock Error %d On send() in ExecRETR()\r\n")) {
    Trace(s, s.ErrorText);
    return 0;
  }
  if (DataRequestSent(s) == 0) return 0;
  s.Reply550 = 0;
  s.CurrentState.WaitingForResponseCode = 1;
  s.CurrentState.TransferInProgress = 1;
  s.DataPhase.Progress.StartTime = ProcessClockMs();
  return 1;
}

int FinalReply(Session& s) {
  int r = ReadAndCheck(s, "226 ");
  if (r < 0) return 0;
  if (r == 0) return 1;
  Trace(s, "CheckFor returned TRUE in ExecRETR()\r\n");
  if (s.Reply550 == 0) {
    s.CurrentState.DataPortReady = 0;
  } else {
    // Skipped inside a generated script: no data comes, the empty local
    // file goes (the part file; a target written in place), the data port
    // stays ready for the next file.
    s.LocalFile.Close();
    if (s.PartPath.empty())
      RemoveFile(MapLocalPath(s.LocalName, s.SettingsPath));
    else
      DiscardDownload(s);
    s.CurrentState.TransferInProgress = 0;
  }
  return DataPhaseReplyIn(s, kRetrPhase);
}

}  // namespace

int ExecRETR(Session& s, Phase phase, Msg msg, int event) {
  if (phase == Phase::Start) return Start(s);
  if (phase != Phase::Network) return 1;
  if (msg == LISTEN && event == FD_ACCEPT) {
    Trace(s, "FD_ACCEPT on Listen Socket\r\n");
    return AcceptStep(s, kAcceptRETR);
  }
  if (msg == DATA) {
    switch (event) {
      case FD_READ:
        Trace(s, "FD_READ on Data Socket ExecRETR()\r\n");
        return DataPhaseRead(s, kRetrPhase);
      case FD_WRITE:
        Trace(s, "FD_WRITE on Data Socket\r\n");
        s.IdleSeconds = 0;
        s.ClearToSendData = 1;
        return 1;
      case FD_CLOSE:
        Trace(s, "FD_CLOSE on Data Socket\r\n");
        return DataPhaseClose(s, kRetrPhase);
      default:
        return 1;
    }
  }
  if (msg == CONTROLMSG && event == FD_READ) {
    Trace(s, "FD_READ on Control Socket\r\n");
    if (s.RestStep == 1) return RestReply(s);
    return FinalReply(s);
  }
  if (msg == CONTROLMSG && event == FD_WRITE) Trace(s, "FD_WRITE on Control Socket ExecRETR()\r\n");
  return 1;
}

}  // namespace vanto
