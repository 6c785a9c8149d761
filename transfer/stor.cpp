// STOR, APPE (APPEND) and STOU: one local file to the server. Sending is
// driven by the data socket's write readiness; the program closes the data
// connection at the end of the file and the command ends on the final reply.
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "core/log.h"
#include "core/outcome.h"
#include "core/steps.h"
#include "ftp/control.h"
#include "ftp/reply.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "transfer/dataconn.h"
#include "transfer/progress.h"
#include "transfer/local_side.h"

namespace vanto {
namespace {

int SendControl(Session& s, const std::string& request);
int SendStore(Session& s, std::string request);

int Start(Session& s) {
  StoreState& st = s.Store;
  st.EndOfFile = 0;
  st.SentAll = 0;
  st.Offset = st.Pending = 0;
  s.Reply530Count = 0;
  st.Progress.Reset();
  s.IdleSeconds = 0;
  PanelSetText(kFieldCommand, "Send File");
  PanelSetText(kFieldLabel, "Bytes Sent");
  s.ExpectedSize = 0;
  std::string request;
  if (s.StoreUnique == 0) {
    request = s.StoreAppend == 1 ? "APPE " : "STOR ";
    if (!SplitTransferArgument(s)) return 0;
    if (s.CommandBusy == 0) {
      // No local file and NoStoreFileError: ended without sending anything.
      st.EndOfFile = 1;
      s.StoreUnique = 0;
      s.StoreAppend = 0;
      return 1;
    }
    st.Progress.StatName = s.LocalName;
    st.TempName.clear();
    st.RenameStep.Set(StoreRenameStep::Idle);
    if (s.StoreAppend == 0 && s.StoreTempName == 1) {
      // A consumer that polls the server never sees half the file under
      // its name: it arrives under a temporary name and is renamed whole.
      st.TargetName = s.RemoteName;
      st.TempName = RemoteTempName(s.RemoteName);
    }
    st.Remote = st.TempName.empty() ? s.RemoteName : st.TempName;
    request += st.Remote;
  } else {
    request = "STOU";
    s.LocalName = s.CurrentCommand.Text;
    std::string path = MapLocalPath(s.LocalName, s.SettingsPath);
    if (std::string why = ForeignLinkProblem(path); !why.empty())
      NoteLocalProblem(s, why);
    else if (IsReadableRegularFile(path))
      s.LocalFile = File::OpenRead(path);
    if (!s.LocalFile.valid()) {
      s.StoreUnique = 0;
      return FailLocal(s, FailKind::kLocalOpen, s.LocalName,
                       Format("_open()=HFILE_ERROR with Filename=%s\r\n", s.LocalName.c_str()));
    }
    st.Progress.StatName = s.LocalName;
  }
  request += "\r\n";
  PanelSetText(kFieldDest, s.StoreUnique == 1 ? std::string("Assigned by Remote FTP Server")
                                              : ShortenName(s.RemoteName, 35, 31));
  PanelSetText(kFieldSource, ShortenName(s.LocalName, 29, 25));
  int64_t size = s.LocalFile.Size();
  s.ExpectedSize = size > 0 ? static_cast<uint64_t>(size) : 0;
  st.ResumeStep.Set(StoreResumeStep::Idle);
  st.ResumeFrom = 0;
  st.RecordLocal.clear();
  if (s.Resume == 1 && s.TransferType == 'I' && s.StoreUnique == 0 && s.StoreAppend == 0) {
    // Only what an earlier attempt of this very upload left on the server
    // is gone on from: its record names the same local file, unchanged.
    // Anything else under the name is replaced whole.
    if (UploadMayResume(s)) {
      st.ResumeStep.Set(StoreResumeStep::SizeAsked);
      return SendControl(s, "SIZE " + st.Remote + "\r\n");
    }
  }
  return SendStore(s, request);
}

// A request of the store's own on the control connection; its reply is
// awaited. 1, or 0 when it cannot be sent.
int SendControl(Session& s, const std::string& request) {
  if (!LogAndConfirm(s, request, request)) return 0;
  if (!SendRequest(s, request, "Winsock Error %d On send() in ExecSTOR\r\n")) return 0;
  s.CurrentState.WaitingForResponseCode = 1;
  return 1;
}

// The store request itself (STOR, APPE or STOU and the name).
int SendStore(Session& s, std::string request) {
  StoreState& st = s.Store;
  if (!LogAndConfirm(s, request, request)) return 0;
  if (!SendRequest(s, request, "Winsock Error %d On send() in ExecSTOR\r\n")) return 0;
  if (DataRequestSent(s) == 0) return 0;
  s.CurrentState.WaitingForResponseCode = 1;
  s.StoreUnique = 0;
  s.StoreAppend = 0;
  st.Progress.StartTime = ProcessClockMs();
  if (s.ClearToSendData == 1) {
    Trace(s, "Posting FD_WRITE because ClearToSendData==TRUE\r\n");
    Loop().PostSocketEvent(s.Socket.Data.fd(), FD_WRITE, SessionSocket(s, DATA));
  }
  return 1;
}

// The end of the local file: the program closes the data connection, which
// tells the server that the file is complete.
int EndOfFile(Session& s) {
  StoreState& st = s.Store;
  // An encrypted data connection ends with its close_notify, so that the
  // server can tell a complete file from a cut one; while the socket takes
  // nothing the file waits, at its end, for the next FD_WRITE. The socket
  // itself is closed by the final reply, once the server has read it all.
  const bool encrypted = s.Socket.Data.Encrypted();
  if (encrypted && s.Socket.Data.Shutdown() == SOCKET_ERROR) {
    if (s.Socket.Data.LastError() == WSAEWOULDBLOCK) {
      s.ClearToSendData = 0;
      return 1;
    }
  }
  st.EndOfFile = 1;
  Trace(s, "returnvalue==0 for _lread\r\n");
  s.LocalFile.Close();
  if (!encrypted && s.Socket.Data.Close() == SOCKET_ERROR) {
    const int err = s.Socket.Data.LastError();
    return FailSocket(s, FailKind::kSocketCall, SocketRole::kData, err,
                      Format("Winsock Error %d on call closesocket(pVANTO->Socket.Data) in ExecSTOR()\r\n",
                             err));
  }
  st.SentAll = 1;
  s.ClearToSendData = 0;
  return 1;
}

int ReadFailed(Session& s) {
  return CommandFailed(s, Format("Error reading the local file %s in ExecSTOR()\r\n", s.LocalName.c_str()));
}

// A send the socket refused: a full socket waits for its next FD_WRITE; any
// other error waits for the close that follows it.
void SendRefused(Session& s) {
  Trace(s, "retvalsend==SOCKET_ERROR for Data Socket\r\n");
  s.ClearToSendData = 0;
  int err = s.Socket.Data.LastError();
  if (err == WSAEWOULDBLOCK) {
    Trace(s, "err==WSAEWOULDBLOCK for Data Socket\r\n");
  } else {
    Trace(s, "err!=WSAEWOULDBLOCK for Data Socket\r\n");
    Trace(s, Format("err=%d", err));
  }
}

void CountSent(Session& s, int64_t sent) {
  CountBytes(s, s.Store.Progress, static_cast<uint64_t>(sent));
  ProgressUpdate(s, s.Store.Progress);
}

// An upload reads its file in blocks of this size and sends them. Measured
// against vsftpd on loopback, a receiver takes blocks sent from the
// program's memory a third faster than the same pages handed over by
// sendfile (on tmpfs and on disk alike), and 256 KiB blocks faster than
// 64 KiB ones; over a real network the copy costs little beside the link.
constexpr size_t kSendBlock = 256 * 1024;

int SendLoop(Session& s) {
  StoreState& st = s.Store;
  s.IdleSeconds = 0;
  if (st.EndOfFile == 0) s.ClearToSendData = 1;
  while (s.ClearToSendData == 1 && st.EndOfFile == 0) {
    if (st.Pending == 0) {
      if (st.Block.empty()) st.Block.resize(kSendBlock);
      int64_t n = s.LocalFile.Read(st.Block.data(), st.Block.size());
      if (n < 0) return ReadFailed(s);
      if (n == 0) return EndOfFile(s);
      st.Offset = 0;
      st.Pending = static_cast<size_t>(n);
      Trace(s, "returnvalue!=0 for _lread\r\n");
    }
    s.IdleSeconds = 0;
    // What the socket does not take stays in the block for the next send:
    // the byte count only ever counts bytes the socket accepted.
    int64_t sent = s.Socket.Data.Send(st.Block.data() + st.Offset, st.Pending);
    if (sent == SOCKET_ERROR) {
      SendRefused(s);
      std::string problem = s.Socket.Data.StreamProblem();
      if (!problem.empty())
        return CommandFailed(s, Format("Transfer of %s failed: TLS on the data connection: %s\r\n",
                                       s.LocalName.c_str(), problem.c_str()));
      break;
    }
    st.Offset += static_cast<size_t>(sent);
    st.Pending -= static_cast<size_t>(sent);
    CountSent(s, sent);
  }
  return 1;
}

void WriteRow(Session& s) {
  const TransferProgress& p = s.Store.Progress;
  WriteStatLine(s, p.StartTime, ProcessClockMs(), p.Bytes, p.StatName);
}

int ServerClosed(Session& s) {
  s.Store.EndOfFile = 1;
  Trace(s, "FD_CLOSE on Data Socket\r\n");
  s.IdleSeconds = 0;
  s.CurrentState.DataPortReady = 0;
  s.LocalFile.Close();
  s.ClearToSendData = 0;
  if (s.CurrentState.WaitingForResponseCode == 1) return 1;
  if (UploadFallsShort(s)) return 0;
  WriteRow(s);
  return CommandDone(s);
}

// The whole file is on the server under its temporary name: RNFR, then
// RNTO to the name the script gave (the replies come here).
int RenameReply(Session& s) {
  StoreState& st = s.Store;
  const char* want = st.RenameStep == StoreRenameStep::RnfrSent ? "350 " : "250 ";
  int r = ReadAndCheck(s, want);
  if (r == 1 && s.Reader.LastCode != want) {
    // An answer the reply check lets pass that is not the one awaited.
    s.ErrorText = s.Reader.LastCode;
    r = -1;
  }
  if (r < 0)
    return CommandFailed(s, Format("%s arrived on the server as %s, but its rename to %s was "
                                   "refused: %s\r\n",
                                   st.Progress.StatName.c_str(), st.TempName.c_str(),
                                   st.TargetName.c_str(), s.ErrorText.c_str()));
  if (r == 0) return 1;
  if (st.RenameStep == StoreRenameStep::RnfrSent) {
    st.RenameStep.Set(StoreRenameStep::RntoSent);
    return SendControl(s, "RNTO " + st.TargetName + "\r\n");
  }
  st.RenameStep.Set(StoreRenameStep::Idle);
  st.TempName.clear();
  return CommandDone(s);
}

int AfterStore(Session& s);

// A reply on the way to a resumed store: the size of the server's copy,
// then the answer to REST; after the 226, the size of the whole.
int ResumeReply(Session& s) {
  StoreState& st = s.Store;
  const StoreResumeStep step = st.ResumeStep.get();
  const char* want = step == StoreResumeStep::RestSent ? "350 " : "213 ";
  int r = ReadAndCheck(s, want);
  if (r == 0) return 1;
  const bool accepted = r == 1 && s.Reader.LastCode == want;
  const std::optional<uint64_t> number =
      accepted && step != StoreResumeStep::RestSent ? ReplyNumber(s.Reader.LastChunk, "213 ")
                                                    : std::nullopt;
  const bool sized = number.has_value();
  const uint64_t size = number.value_or(0);
  // A refusal here (no such file, no SIZE, no REST) is no failure of the
  // store: it goes on in the plainer way.
  s.ErrorText.clear();
  const uint64_t whole = static_cast<uint64_t>(s.LocalFile.valid() ? s.LocalFile.Size() : 0);
  if (step == StoreResumeStep::SizeAsked && sized && size > 0 && size < whole) {
    st.ResumeFrom = size;
    st.ResumeStep.Set(StoreResumeStep::RestSent);
    return SendControl(s, Format("REST %" PRIu64 "\r\n", size));
  }
  st.ResumeStep.Set(StoreResumeStep::Idle);
  if (step == StoreResumeStep::SizeAsked) return SendStore(s, "STOR " + st.Remote + "\r\n");
  if (step == StoreResumeStep::RestSent) {
    // The file is sent from where the server's copy ends: after REST with
    // STOR, or appended to it where REST is refused.
    if (s.LocalFile.Seek(static_cast<int64_t>(st.ResumeFrom), SEEK_SET) < 0) return ReadFailed(s);
    return SendStore(s, (accepted ? "STOR " : "APPE ") + st.Remote + "\r\n");
  }
  // The whole file must be on the server now; if it is not, the next
  // attempt sends it whole.
  if (sized && !CheckResumedUpload(s, size)) return 0;
  return AfterStore(s);
}

// A store inside a multiple put was refused with 550 (its statistics row is
// written): the rest of the set goes on, and the run ends Failure with the
// server's line when the generated lines are done. Ends the store; 1.
int SkipRefusedStore(Session& s) {
  s.Reply550 = 0;
  std::string line;
  if (!LastReplyLine(s, line)) line = "550 \r\n";
  LogWrite(s, "*** " + MakeVisible(s.Store.Remote, Visible::kField) +
                  " was refused; the other files are sent, then the run ends Failure\r\n");
  NoteLaterFailure(s, line);
  return CommandDone(s);
}

int FinalReply(Session& s) {
  int r = ReadAndCheck(s, "226 ");
  if (r < 0) return 0;
  if (r == 0) return 1;
  Trace(s, "CheckFor==TRUE\r\n");
  s.CurrentState.DataPortReady = 0;
  s.CurrentState.WaitingForResponseCode = 0;
  s.ClearToSendData = 0;
  s.Store.EndOfFile = 1;
  s.LocalFile.Close();
  // The data connection has no further use; closing it here also keeps a
  // late close by the server from reaching the commands that follow.
  s.Socket.Data.Close();
  // A file skipped after a tolerated 550 has no bytes to check.
  if (s.Reply550 == 0 && UploadFallsShort(s)) return 0;
  WriteRow(s);
  if (s.Reply550 == 1) return SkipRefusedStore(s);  // inside a multiple put
  if (s.Reply550 == 0 && s.Store.ResumeFrom > 0) {
    s.Store.ResumeStep.Set(StoreResumeStep::WholeSizeAsked);
    return SendControl(s, "SIZE " + s.Store.Remote + "\r\n");
  }
  return AfterStore(s);
}

// The file is whole on the server: under a temporary name it is renamed.
int AfterStore(Session& s) {
  if (s.Reply550 == 0) DropUploadRecord(s);
  if (!s.Store.TempName.empty() && s.Reply550 == 0) {
    s.Store.RenameStep.Set(StoreRenameStep::RnfrSent);
    return SendControl(s, "RNFR " + s.Store.TempName + "\r\n");
  }
  return CommandDone(s);
}

}  // namespace

int ExecSTOR(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase == Phase::Start) return Start(s);
  if (phase != Phase::Network) return 1;
  if (msg == LISTEN && event == FD_ACCEPT) {
    int r = AcceptStep(s, kAcceptSTOR);
    if (r == 1 && s.DataAccepted == 1) Trace(s, "FD_ACCEPT for Data Socket\r\n");
    return r;
  }
  if (msg == DATA && event == FD_WRITE) {
    Trace(s, "FD_WRITE on Data Socket\r\n");
    return SendLoop(s);
  }
  if (msg == DATA && event == FD_CLOSE) return ServerClosed(s);
  if (msg == CONTROLMSG && event == FD_READ) {
    Trace(s, "FD_READ for Control Socket\r\n");
    if (s.Store.ResumeStep != StoreResumeStep::Idle) return ResumeReply(s);
    if (s.Store.RenameStep != StoreRenameStep::Idle) return RenameReply(s);
    return FinalReply(s);
  }
  return 1;
}

}  // namespace vanto
