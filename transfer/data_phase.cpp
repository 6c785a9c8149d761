#include "transfer/data_phase.h"

#include <cinttypes>

#include "core/log.h"
#include "core/steps.h"
#include "platform/event_loop.h"
#include "platform/terminal.h"
#include "transfer/progress.h"

namespace vanto {
namespace {

// The close is looked at again after the events already queued, in
// particular after the reads of the data that arrived before it.
void PostCloseAgain(Session& s) {
  Loop().PostSocketEvent(s.Socket.Data.fd(), FD_CLOSE, SessionSocket(s, DATA));
}

// The peek found data waiting. The reads normally take it before the close
// is looked at again; should they not (no read event comes for it), the
// close check would find the same data for ever, so after a few checks in a
// row without a block read it reads the block itself. Data that cannot be
// received even then fails the transfer instead of spinning.
int DataWaiting(Session& s, const DataPhase& p) {
  DataPhaseRec& d = s.DataPhase;
  if (d.Progress.Bytes != d.BytesAtCloseCheck) {
    d.BytesAtCloseCheck = d.Progress.Bytes;
    d.StalledCloseChecks = 0;
  } else if (++d.StalledCloseChecks >= kStalledCloseLimit) {
    int r = DataPhaseRead(s, p);
    if (r != 1) return r;
    if (d.Progress.Bytes == d.BytesAtCloseCheck) {
      return CommandFailed(s, "Data connection closed with data that cannot be received\r\n");
    }
    d.BytesAtCloseCheck = d.Progress.Bytes;
    d.StalledCloseChecks = 0;
  }
  PostCloseAgain(s);
  return 1;
}

}  // namespace

void StartDataPhase(Session& s) {
  DataPhaseRec& d = s.DataPhase;
  d.Progress.Reset();
  d.CloseSeen = 0;
  d.StalledCloseChecks = 0;
  d.BytesAtCloseCheck = 0;
  d.SplicePipe.Close();
  d.SpliceFd = kSpliceUndecided;
}

namespace {

// A receive failed: the sink lets go of its target.
int ReceiveFailed(Session& s, const DataPhase& p, int err) {
  p.sink.abandon(s);
  std::string problem = s.Socket.Data.StreamProblem();
  FailSocket(s, FailKind::kSocketCall, SocketRole::kData, err,
             Format(p.recv_error, err) +
                 (problem.empty() ? "" : "TLS on the data connection: " + problem + "\r\n"));
  s.Failure.tls = !problem.empty();
  if (p.traced) Trace(s, s.ErrorText);
  return 0;
}

// The pipe for straight-to-file receives, or nullptr when this transfer's
// bytes pass through the program. Decided at the transfer's first read.
Pipe* DirectPipe(Session& s, const DataPhase& p) {
  DataPhaseRec& d = s.DataPhase;
  if (d.SpliceFd == kSpliceUndecided) {
    d.SpliceFd = p.sink.direct_fd ? p.sink.direct_fd(s) : -1;
    if (d.SpliceFd >= 0 && !d.SplicePipe.Open(kSplicePipeSize)) d.SpliceFd = -1;
  }
  return d.SpliceFd >= 0 ? &d.SplicePipe : nullptr;
}

// The confirmed close: the data socket is closed and, when the final reply
// is in too, the command finishes.
int ConfirmedClose(Session& s, const DataPhase& p) {
  s.CurrentState.DataPortReady = 0;
  s.Socket.Data.Close();
  s.CurrentState.TransferInProgress = 0;
  if (p.close_clears_send) s.ClearToSendData = 0;
  if (s.CurrentState.WaitingForResponseCode == 1) return 1;
  if (p.traced) Trace(s, "FD_CLOSE MSG_PEEK ==0 && CurrentState.WaitingForResponseCode==FALSE\r\n");
  return p.finish(s);
}

}  // namespace

bool ListingRuns(const Session& s) {
  return s.CurrentCommand.Id == kCmdNLST || s.CurrentCommand.Id == kCmdLIST;
}

bool ListingCutInHandshake(const Session& s) {
  return ListingRuns(s) && s.DataPhase.Progress.Bytes == 0 && s.Socket.Data.CutInHandshake();
}

int DataPhaseRead(Session& s, const DataPhase& p) {
  s.IdleSeconds = 0;
  // One read event takes what is there, block by block, up to a bound that
  // leaves the control connection and the timers their turn; data left
  // behind is reported again by the next look at the sockets.
  size_t taken = 0;
  Pipe* pipe = DirectPipe(s, p);
  for (;;) {
    const size_t room = pipe != nullptr ? pipe->capacity() : s.DataBuffer.size();
    int64_t n = pipe != nullptr ? s.Socket.Data.RecvToPipe(pipe->write_end(), room)
                                : s.Socket.Data.Recv(s.DataBuffer.data(), room);
    if (n == kZeroCopyUnsupported) {
      s.DataPhase.SpliceFd = -1;  // from here on through the program
      pipe = nullptr;
      continue;
    }
    if (n == SOCKET_ERROR) {
      int err = s.Socket.Data.LastError();
      if (err == WSAEWOULDBLOCK) return 1;
      if (ListingCutInHandshake(s)) return ConfirmedClose(s, p);
      return ReceiveFailed(s, p, err);
    }
    if (n == 0) {
      if (p.zero_trace != nullptr) Trace(s, p.zero_trace);
      return 1;
    }
    CountBytes(s, s.DataPhase.Progress, static_cast<uint64_t>(n));
    if (pipe != nullptr) {
      ProgressUpdate(s, s.DataPhase.Progress);
      if (!pipe->DrainTo(s.DataPhase.SpliceFd, static_cast<size_t>(n))) {
        NoteWriteFailure(s, s.DataPhase.SpliceFd);
        if (p.traced) Trace(s, Format("%s\r\n", p.write_error));
        return Fail(s, FailKind::kLocalWrite, p.write_error);
      }
    } else if (!p.sink.take(s, std::string_view(s.DataBuffer.data(), static_cast<size_t>(n)))) {
      return 0;
    }
    taken += static_cast<size_t>(n);
    // A short block emptied the socket's queue.
    if (static_cast<size_t>(n) < room || taken >= kReadEventLimit) return 1;
  }
}

int DataPhaseClose(Session& s, const DataPhase& p) {
  DataPhaseRec& d = s.DataPhase;
  s.IdleSeconds = 0;
  s.CurrentState.DataPortReady = 0;
  int64_t n = s.Socket.Data.Peek(s.DataBuffer.data(), s.DataBuffer.size());
  if (n == SOCKET_ERROR) {
    if (ListingCutInHandshake(s)) return ConfirmedClose(s, p);
    // An encrypted stream that failed fails the transfer now: it will
    // never show its end.
    const int err = s.Socket.Data.LastError();
    if (err != WSAEWOULDBLOCK && !s.Socket.Data.StreamProblem().empty()) return ReceiveFailed(s, p, err);
    // Nothing more is done with this close: the command time-out ends a
    // transfer whose close cannot be confirmed.
    if (p.traced) Trace(s, "return value on recv() FD_CLOSE MSG_PEEK returned SOCKET_ERROR\r\n");
    return 1;
  }
  if (n > 0) {
    if (p.traced) Trace(s, "FD_CLOSE on Data Socket MSG_PEEK !=0\r\n");
    d.CloseSeen = 0;
    return DataWaiting(s, p);
  }
  if (++d.CloseSeen < p.close_peeks) {
    PostCloseAgain(s);
    return 1;
  }
  if (p.traced) Trace(s, "FD_CLOSE on Data Socket MSG_PEEK ==0\r\n");
  return ConfirmedClose(s, p);
}

int DataPhaseReplyIn(Session& s, const DataPhase& p) {
  s.CurrentState.WaitingForResponseCode = 0;
  if (s.CurrentState.TransferInProgress == 1) return 1;
  return p.finish(s);
}

}  // namespace vanto
