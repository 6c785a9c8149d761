// RETR: one remote file into a local file. The command ends when both the
// final reply and the confirmed close of the data connection have been seen,
// in either order.
#include <cinttypes>
#include <cstdint>
#include <optional>

#include "core/log.h"
#include "ftp/control.h"
#include "core/outcome.h"
#include "ftp/reply.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "core/steps.h"
#include "transfer/data_phase.h"
#include "transfer/dataconn.h"
#include "transfer/local_side.h"
#include "transfer/progress.h"

namespace vanto {
namespace {

int Finish(Session& s) {
  const TransferProgress& p = s.DataPhase.Progress;
  s.LocalName.clear();
  s.RemoteName.clear();
  s.CurrentState.TransferInProgress = 0;
  if (s.Reply550 == 0) {
    s.Socket.Data.Close();
    if (DownloadFallsShort(s)) return 0;
    if (!KeepDownload(s)) return 0;
    WriteStatLine(s, p.StartTime, ProcessClockMs(), p.Bytes, p.StatName);
  }
  NoteRetrieveEnd(s, p.StatName, s.Reply550 == 0);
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
    Fail(s, FailKind::kLocalWrite, "_lwrite() returned HFILE_ERROR in ExecRETR()");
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
int AfterChecks(Session& s);

// A request of the retrieve's own before the RETR; its reply is awaited.
int SendCheck(Session& s, const std::string& request) {
  if (!LogAndConfirm(s, request, request)) return 0;
  if (!SendRequest(s, request, "Winsock Error %d On send() in ExecRETR()\r\n")) return 0;
  s.CurrentState.WaitingForResponseCode = 1;
  return 1;
}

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
  s.RestStep.Set(RetrRestStep::Idle);
  if (s.Resume == 1 && s.TransferType == 'I' && !s.PartPath.empty()) {
    // What the remote file is now: a kept part file goes on only when it is
    // part of this very file, and the new part file is recorded with it.
    s.RetrResume.Step.Set(RetrCheckStep::SizeAsked);
    return SendCheck(s, "SIZE " + s.RemoteName + "\r\n");
  }
  return AfterChecks(s);
}

// The reply to SIZE or MDTM. A refusal (no such request, no such file) only
// means the server does not say; a lost connection fails the step.
int CheckReply(Session& s) {
  RetrResumeRec& r = s.RetrResume;
  s.ErrorText.clear();
  const int filled = FillControlBuffer(s);
  if (filled == 2) return 1;
  if (filled != 1) return 0;
  const bool ok = CheckFor(s, "213 ", s.ControlBytes);
  if (!ok && s.ErrorText.empty()) return 1;  // not the final reply yet
  const bool answered = ok && s.Reader.LastCode == "213 ";
  s.ErrorText.clear();
  s.Reply550 = 0;  // a 550 here skips nothing: the RETR's own reply decides
  if (r.Step == RetrCheckStep::SizeAsked) {
    const std::optional<uint64_t> size =
        answered ? ReplyNumber(s.Reader.LastChunk, "213 ") : std::nullopt;
    if (size && *size <= static_cast<uint64_t>(INT64_MAX)) r.ServerSize = static_cast<int64_t>(*size);
    r.Step.Set(RetrCheckStep::MdtmAsked);
    return SendCheck(s, "MDTM " + s.RemoteName + "\r\n");
  }
  if (answered) r.ServerTime = TimeReply(s.Reader.LastChunk);
  r.Step.Set(RetrCheckStep::Idle);
  if (!WeighPartFile(s)) return 0;
  return AfterChecks(s);
}

int AfterChecks(Session& s) {
  if (s.RestartAt > 0) {
    // A kept part file: the server is asked to start where it ends.
    const std::string rest = Format("REST %" PRIu64 "\r\n", s.RestartAt);
    if (!LogAndConfirm(s, rest, rest)) return 0;
    if (!SendRequest(s, rest, "Winsock Error %d On send() in ExecRETR()\r\n")) return 0;
    s.RestStep.Set(RetrRestStep::RestSent);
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
  s.RestStep.Set(RetrRestStep::Idle);
  if (r < 0 || s.Reader.LastCode != "350 ") {
    s.ErrorText.clear();
    if (!StartLocalOver(s)) return 0;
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
  if (r < 0) {
    // Refused after a REST (a REST beyond the file's end, say): the part
    // file is not gone on from again.
    if (s.RestartAt > 0 && s.Reader.LastCode.size() == 4 && s.Reader.LastCode[0] == '5')
      AbandonPartFile(s);
    return 0;
  }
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
      AbandonPartFile(s);
    s.CurrentState.TransferInProgress = 0;
  }
  return DataPhaseReplyIn(s, kRetrPhase);
}

}  // namespace

int ExecRETR(Session& s, Phase phase, SocketMsg msg, int event) {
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
    if (s.RetrResume.Step != RetrCheckStep::Idle) return CheckReply(s);
    if (s.RestStep == RetrRestStep::RestSent) return RestReply(s);
    return FinalReply(s);
  }
  if (msg == CONTROLMSG && event == FD_WRITE) Trace(s, "FD_WRITE on Control Socket ExecRETR()\r\n");
  return 1;
}

}  // namespace vanto
