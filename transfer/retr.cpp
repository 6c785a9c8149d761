// RETR: one remote file into a local file. The command ends when both the
// final reply and the confirmed close of the data connection have been seen,
// in either order.
#include <cinttypes>

#include "app/log.h"
#include "ftp/control.h"
#include "platform/event_loop.h"
#include "platform/terminal.h"
#include "script/commands.h"
#include "transfer/dataconn.h"
#include "transfer/progress.h"

namespace vanto {
namespace {

TransferProgress g_progress;
int g_close_seen = 0;

// Data that the server announced but that did not arrive is a failed
// transfer, even when the server reports success (image type only: in ASCII
// type the line ends may change the count).
bool Incomplete(Session& s) {
  if (s.TransferType != 'I' || s.ExpectedSize == 0 || g_progress.Bytes >= s.ExpectedSize) return false;
  s.ErrorText = Format("Transfer of %s incomplete: %" PRIu64 " of %" PRIu64 " bytes received\r\n",
                       g_progress.StatName.c_str(), g_progress.Bytes, s.ExpectedSize);
  return true;
}

int Finish(Session& s) {
  s.LocalName.clear();
  s.RemoteName.clear();
  s.CurrentState.TransferInProgress = 0;
  if (s.Reply550 == 0) {
    s.Socket.Data.Close();
    if (Incomplete(s)) return 0;
    if (s.StatFileOpen == 1)
      WriteStatLine(s, g_progress.StartTime, ProcessClockMs(), g_progress.Bytes, g_progress.StatName);
  }
  s.LocalFile.Close();
  s.ClearToSendData = 0;
  s.Reply550 = 0;
  s.CommandBusy = 0;
  return 1;
}

int Start(Session& s) {
  s.Reply530Count = 0;
  g_progress.Reset();
  g_close_seen = 0;
  s.IdleSeconds = 0;
  PanelSetText(kFieldCommand, "Retrieve File");
  PanelSetText(kFieldLabel, "Bytes Received");
  s.ExpectedSize = 0;
  if (!SplitTransferArgument(s)) return 0;
  std::string request = "RETR " + s.RemoteName + "\r\n";
  g_progress.StatName = s.RemoteName;
  PanelSetText(kFieldSource, ShortenName(s.RemoteName, 35, 31));
  PanelSetText(kFieldDest, ShortenName(s.LocalName, 29, 25));
  if (!LogAndConfirm(s, request, request)) return 0;
  if (!SendRequest(s, request, "Winsock Error %d On send() in ExecRETR()\r\n")) {
    Trace(s, s.ErrorText);
    return 0;
  }
  s.Reply550 = 0;
  s.CurrentState.WaitingForResponseCode = 1;
  s.CurrentState.TransferInProgress = 1;
  g_progress.StartTime = ProcessClockMs();
  return 1;
}

int DataRead(Session& s) {
  s.IdleSeconds = 0;
  int64_t n = s.Socket.Data.Recv(s.DataBuffer.data(), s.DataBuffer.size());
  if (n == SOCKET_ERROR) {
    int err = s.Socket.Data.LastError();
    if (err == WSAEWOULDBLOCK) return 1;
    s.LocalFile.Close();
    s.LastWinsockError = err;
    s.ErrorText = Format("Winsock Error %d On recv() in ExecRETR()\r\n", err);
    Trace(s, s.ErrorText);
    return 0;
  }
  if (n == 0) {
    Trace(s, "returnvalue==0 in ExecRETR()\r\n");
    return 1;
  }
  g_progress.Bytes += static_cast<uint64_t>(n);
  s.BytesText = Format("%" PRIu64, g_progress.Bytes);
  PanelSetText(kFieldBytes, s.BytesText);
  ProgressUpdate(s, g_progress);
  if (s.LocalFile.Write(s.DataBuffer.data(), static_cast<size_t>(n)) != n) {
    Trace(s, "_lwrite() returned HFILE_ERROR in ExecRETR()\r\n");
    s.ErrorText = "_lwrite() returned HFILE_ERROR in ExecRETR()";
    return 0;
  }
  return 1;
}

int CloseCheck(Session& s) {
  s.IdleSeconds = 0;
  s.CurrentState.DataPortReady = 0;
  int64_t n = s.Socket.Data.Peek(s.DataBuffer.data(), s.DataBuffer.size());
  if (n == SOCKET_ERROR) {
    Trace(s, "return value on recv() FD_CLOSE MSG_PEEK returned SOCKET_ERROR\r\n");
    return 1;
  }
  if (n > 0) {
    Trace(s, "FD_CLOSE on Data Socket MSG_PEEK !=0\r\n");
    g_close_seen = 0;
    Loop().Post(DATA, static_cast<uint64_t>(s.Socket.Data.fd()), MakeSelectParam(FD_CLOSE, 0));
    return 1;
  }
  if (g_close_seen == 0) {
    g_close_seen = 1;
    Loop().Post(DATA, static_cast<uint64_t>(s.Socket.Data.fd()), MakeSelectParam(FD_CLOSE, 0));
    return 1;
  }
  Trace(s, "FD_CLOSE on Data Socket MSG_PEEK ==0\r\n");
  s.Socket.Data.Close();
  s.CurrentState.TransferInProgress = 0;
  if (s.CurrentState.WaitingForResponseCode == 1) return 1;
  Trace(s, "FD_CLOSE MSG_PEEK ==0 && CurrentState.WaitingForResponseCode==FALSE\r\n");
  return Finish(s);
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
    // file goes, the data port stays ready for the next file.
    s.LocalFile.Close();
    RemoveFile(MapLocalPath(s.LocalName, s.SettingsPath));
    s.CurrentState.TransferInProgress = 0;
  }
  s.CurrentState.WaitingForResponseCode = 0;
  if (s.CurrentState.TransferInProgress == 1) return 1;
  return Finish(s);
}

}  // namespace

int ExecRETR(Session& s, int phase, int msg, int event) {
  if (phase == kPhaseStart) return Start(s);
  if (phase != kPhaseNetwork) return 1;
  if (msg == LISTEN && event == FD_ACCEPT) {
    Trace(s, "FD_ACCEPT on Listen Socket\r\n");
    return AcceptStep(s, kAcceptRETR);
  }
  if (msg == DATA) {
    switch (event) {
      case FD_READ:
        Trace(s, "FD_READ on Data Socket ExecRETR()\r\n");
        return DataRead(s);
      case FD_WRITE:
        Trace(s, "FD_WRITE on Data Socket\r\n");
        s.IdleSeconds = 0;
        s.ClearToSendData = 1;
        return 1;
      case FD_CLOSE:
        Trace(s, "FD_CLOSE on Data Socket\r\n");
        return CloseCheck(s);
      default:
        return 1;
    }
  }
  if (msg == CONTROLMSG && event == FD_READ) {
    Trace(s, "FD_READ on Control Socket\r\n");
    return FinalReply(s);
  }
  if (msg == CONTROLMSG && event == FD_WRITE) Trace(s, "FD_WRITE on Control Socket ExecRETR()\r\n");
  return 1;
}

}  // namespace vanto
