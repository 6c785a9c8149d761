// LIST: a remote listing saved byte for byte into a local file.
#include <cerrno>

#include "core/log.h"
#include "ftp/control.h"
#include "platform/event_loop.h"
#include "platform/terminal.h"
#include "core/steps.h"
#include "transfer/data_phase.h"
#include "transfer/dataconn.h"
#include "transfer/progress.h"

namespace vanto {
namespace {

// Ends the command once both the 226 reply and the confirmed close are in. Whichever of the two
// comes second reaches this code, through DataPhaseReplyIn or the close check. It closes the data
// socket and the listing file and clears the names.
int Finish(Session& s) {
  s.Reply550 = 0;
  s.LocalName.clear();
  s.RemoteName.clear();
  s.CurrentState.DataPortReady = 0;
  s.Socket.Data.Close();
  s.DataPhase.ListingFile.Close();
  s.ClearToSendData = 0;
  return CommandDone(s);
}

// The listing goes into its file exactly as the server sends it.
bool TakeBlock(Session& s, std::string_view block) {
  // A partial write fails the transfer just as an error does. Returning false makes DataPhaseRead
  // return 0.
  if (s.DataPhase.ListingFile.Write(block) != static_cast<int64_t>(block.size())) {
    NoteWriteFailure(s, s.DataPhase.ListingFile.fd());
    Fail(s, FailKind::kLocalWrite, "_lwrite() returned HFILE_ERROR in ExecLIST()");
    return false;
  }
  return true;
}

// A single empty peek confirms the close. Abandon only closes the file, so the bytes already
// written stay in it.
const DataPhase kListPhase{
    .recv_error = "Winsock Error %d On recv() in ExecLIST()\r\n",
    .close_peeks = 1,
    .traced = false,
    .zero_trace = nullptr,
    .sink = {.take = TakeBlock, .abandon = [](Session& s) { s.DataPhase.ListingFile.Close(); }},
    .finish = Finish,
};

int Start(Session& s) {
  s.IdleSeconds = 0;
  PanelSetText(kFieldCommand, "Retrieve Remote File List");
  StartDataPhase(s);
  if (!SplitTransferArgument(s)) return 0;
  std::string request = "LIST " + s.RemoteName + "\r\n";
  // Setting this to 1 makes a 226 reply that arrives before the close wait for the close, which
  // clears it.
  s.CurrentState.TransferInProgress = 1;
  File& listing = s.DataPhase.ListingFile;
  const std::string path = MapLocalPath(s.LocalName, s.SettingsPath);
  // A rejected path is noted and the file is left unopened, so the validity check below fails the
  // command.
  if (std::string why = ForeignLinkProblem(path); !why.empty()) {
    NoteLocalProblem(s, why);
  } else {
    listing = File::CreateTarget(path);
    if (!listing.valid() && errno == ENXIO) NoteLocalProblem(s, OpenFailureText(path, ENXIO));
  }
  if (!listing.valid()) {
    return FailLocal(s, FailKind::kLocalCreate, s.LocalName,
                     Format("_lcreat()=HFILE_ERROR with Filename=%s\r\n", s.LocalName.c_str()));
  }
  if (!LogAndConfirm(s, request, request)) return 0;
  if (!SendRequest(s, request, "Winsock Error %d On send() in ExecLIST\r\n")) return 0;
  // Starts the TLS handshake of a protected data connection that is already open; a result of 0
  // ends the command.
  if (DataRequestSent(s) == 0) return 0;
  s.CurrentState.WaitingForResponseCode = 1;
  return 1;
}

int FinalReply(Session& s) {
  // Below 0 fails the command, 0 keeps waiting, and 1 hands over to DataPhaseReplyIn.
  int r = ReadAndCheck(s, "226 ");
  if (r < 0) return 0;
  if (r == 0) return 1;
  s.CurrentState.DataPortReady = 0;
  return DataPhaseReplyIn(s, kListPhase);
}

}  // namespace

int ExecLIST(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase == Phase::Start) return Start(s);
  if (phase != Phase::Network) return 1;
  s.IdleSeconds = 0;
  if (msg == LISTEN && event == FD_ACCEPT) return AcceptStep(s, kAcceptLIST);
  if (msg == DATA && event == FD_READ) return DataPhaseRead(s, kListPhase);
  if (msg == DATA && event == FD_WRITE) {
    s.ClearToSendData = 1;
    return 1;
  }
  if (msg == DATA && event == FD_CLOSE) return DataPhaseClose(s, kListPhase);
  if (msg == CONTROLMSG && event == FD_READ) return FinalReply(s);
  return 1;
}

}  // namespace vanto
