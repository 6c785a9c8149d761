// LIST: a remote listing saved byte for byte into a local file.
#include <cinttypes>

#include "app/log.h"
#include "app/runend.h"
#include "ftp/control.h"
#include "platform/event_loop.h"
#include "platform/terminal.h"
#include "script/commands.h"
#include "transfer/dataconn.h"
#include "transfer/progress.h"

namespace vanto {
namespace {

File& ListingFile() {
  static File file;
  return file;
}
uint64_t g_bytes = 0;

int Finish(Session& s) {
  s.Reply550 = 0;
  s.LocalName.clear();
  s.RemoteName.clear();
  s.CurrentState.DataPortReady = 0;
  s.Socket.Data.Close();
  ListingFile().Close();
  s.ClearToSendData = 0;
  s.CommandBusy = 0;
  return 1;
}

int Start(Session& s) {
  static bool hooked = false;
  if (!hooked) {
    AtRunEnd([] { ListingFile().Close(); });
    hooked = true;
  }
  s.IdleSeconds = 0;
  PanelSetText(kFieldCommand, "Retrieve Remote File List");
  g_bytes = 0;
  if (!SplitTransferArgument(s)) return 0;
  std::string request = "LIST " + s.RemoteName + "\r\n";
  s.CurrentState.TransferInProgress = 1;
  ListingFile() = File::Create(MapLocalPath(s.LocalName, s.SettingsPath));
  if (!ListingFile().valid()) {
    s.ErrorText = Format("_lcreat()=HFILE_ERROR with Filename=%s\r\n", s.LocalName.c_str());
    return 0;
  }
  if (!LogAndConfirm(s, request, request)) return 0;
  if (!SendRequest(s, request, "Winsock Error %d On send() in ExecLIST\r\n")) return 0;
  s.CurrentState.WaitingForResponseCode = 1;
  return 1;
}

int DataRead(Session& s) {
  int64_t n = s.Socket.Data.Recv(s.DataBuffer.data(), s.DataBuffer.size());
  if (n == SOCKET_ERROR) {
    int err = s.Socket.Data.LastError();
    if (err == WSAEWOULDBLOCK) return 1;
    ListingFile().Close();
    s.LastWinsockError = err;
    s.ErrorText = Format("Winsock Error %d On recv() in ExecLIST()\r\n", err);
    return 0;
  }
  if (n == 0) return 1;
  g_bytes += static_cast<uint64_t>(n);
  s.BytesText = Format("%" PRIu64, g_bytes);
  PanelSetText(kFieldBytes, s.BytesText);
  if (ListingFile().Write(s.DataBuffer.data(), static_cast<size_t>(n)) != n) {
    s.ErrorText = "_lwrite() returned HFILE_ERROR in ExecLIST()";
    return 0;
  }
  return 1;
}

int CloseCheck(Session& s) {
  s.CurrentState.DataPortReady = 0;
  int64_t n = s.Socket.Data.Peek(s.DataBuffer.data(), s.DataBuffer.size());
  if (n == SOCKET_ERROR) return 1;
  if (n > 0) {
    Loop().Post(DATA, static_cast<uint64_t>(s.Socket.Data.fd()), MakeSelectParam(FD_CLOSE, 0));
    return 1;
  }
  s.CurrentState.TransferInProgress = 0;
  s.Socket.Data.Close();
  if (s.CurrentState.WaitingForResponseCode == 1) return 1;
  return Finish(s);
}

int FinalReply(Session& s) {
  int r = ReadAndCheck(s, "226 ");
  if (r < 0) return 0;
  if (r == 0) return 1;
  s.CurrentState.DataPortReady = 0;
  s.CurrentState.WaitingForResponseCode = 0;
  if (s.CurrentState.TransferInProgress == 1) return 1;
  return Finish(s);
}

}  // namespace

int ExecLIST(Session& s, int phase, int msg, int event) {
  if (phase == kPhaseStart) return Start(s);
  if (phase != kPhaseNetwork) return 1;
  s.IdleSeconds = 0;
  if (msg == LISTEN && event == FD_ACCEPT) return AcceptStep(s, kAcceptLIST);
  if (msg == DATA && event == FD_READ) return DataRead(s);
  if (msg == DATA && event == FD_WRITE) {
    s.ClearToSendData = 1;
    return 1;
  }
  if (msg == DATA && event == FD_CLOSE) return CloseCheck(s);
  if (msg == CONTROLMSG && event == FD_READ) return FinalReply(s);
  return 1;
}

}  // namespace vanto
