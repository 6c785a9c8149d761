#include "app/dispatch.h"

#include "core/log.h"
#include "app/explain.h"
#include "app/lanes.h"
#include "app/retry.h"
#include "ftp/connect.h"
#include "core/settings.h"
#include "app/runend.h"
#include "platform/ini.h"
#include "platform/net.h"
#include "script/command_table.h"
#include "script/parser.h"
#include "script/sequencer.h"
#include "transfer/data_phase.h"
#include "web/wget.h"

namespace vanto {
namespace {


// Commands whose routines never read the control connection.
bool ReadsControl(int id) { return Command(id).reads_control; }

// A read event of the control connection is reported once until somebody
// receives; one that reached a command that does not read is handed to the
// next command that does, or the rest of a reply would stay unread for ever.
void PassOnControlRead(Session& s) {
  if (s.ControlReadPending == 0 || !ReadsControl(s.CurrentCommand.Id)) return;
  s.ControlReadPending = 0;
  // A command that opens a new connection: what the old one had is no one's.
  if (!Command(s.CurrentCommand.Id).opens_connection) Loop().RearmRead(s.Socket.Control.fd());
}

void WriteFailureNow(Session& s) { IniWriteString("STATUS", "ExitCode", "Failure", s.ScriptSettingsPath); }

void CancelMsg(Session& s) {
  if (HoldEndForLanes(s)) return;
  Trace(s, "case CANCELMSG: in Dialog1()\r\n");
  if (s.CurrentCommand.Id != 0) s.Failed = 1;
  s.PanelAlive = false;
  PostRun(s, RunEnd);
  for (int t : {kWaitTimer, kTimeoutTimer, kStartTimer, kRunLimitTimer, kRetryTimer})
    KillRunTimer(s, t);
}

// A step failed and no retry takes it up: the run ends with its message (an
// extra connection's failure goes to the first connection).
void StepFailed(Session& s) {
  if (s.Lane.Lead != nullptr) {
    LaneFailed(s);
    return;
  }
  s.Failed = 1;
  LogError2(s, s.ErrorText);
  PostRun(s, CANCELMSG);
}

void SocketErrorPath(Session& s, FailKind kind, SocketRole role, const char* fmt, int error) {
  FailSocket(s, kind, role, error, Format(fmt, error));
  if (RetryFailedStep(s)) return;
  StepFailed(s);
}

void OnTimer(Session& s, int id) {
  if (s.Failed == 0) Trace(s, "case WM_TIMER: in Dialog1()\r\n");
  if (id == kStartTimer) {
    KillRunTimer(s, kStartTimer);
    PostRun(s, PROCESSCOMMAND);
  } else if (id == kRunLimitTimer) {
    // "MaxRunTime": the run ends as a time-out does, whatever the idle timer says.
    KillRunTimer(s, kRunLimitTimer);
    if (s.Failed == 1) return;
    s.RunLimitReached = true;
    s.Failed = 1;
    LogError2(s, "Run time limit reached");
    PostRun(s, CANCELMSG);
  } else if (id == kRetryTimer) {
    if (s.Failed == 1) return;
    RetryPauseOver(s);
  } else if (id == kTimeoutTimer) {
    if (s.Failed == 1) return;
    // The pause before a retry is not idleness, nor is a wait for the other
    // connections' files, nor an extra connection's wait for a file.
    if (s.Retry.Waiting || s.WaitingForLanes || (s.Lane.Lead != nullptr && !s.Lane.Busy)) {
      s.IdleSeconds = 0;
      return;
    }
    // Activity may come at any moment between two ticks, so the silence is
    // counted from the first tick that finds none since the last: the run
    // never ends before "TimeOut" seconds without any, and at most one tick
    // after them.
    const auto now = std::chrono::steady_clock::now();
    if (s.IdleSeconds == 0) {
      s.IdleSince = now;
      s.IdleSeconds = 1;
      return;
    }
    const auto silent = now - s.IdleSince;
    s.IdleSeconds = 1 + static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(silent).count());
    if (silent < std::chrono::seconds(s.TimeOut)) return;
    KillRunTimer(s, kTimeoutTimer);
    // The message goes to the error log as it is; the record says why.
    s.Failure = FailureRec{};
    s.Failure.kind = FailKind::kTimeout;
    s.Failure.text = "VANTO Internal Timeout";
    if (s.Lane.Lead != nullptr) {
      s.ErrorText = s.Failure.text;
      LaneFailed(s);
      return;
    }
    s.Failed = 1;
    LogError2(s, s.Failure.text);
    PostRun(s, CANCELMSG);
  } else if (id == kWaitTimer) {
    if (s.Failed == 1) return;
    if (s.CurrentCommand.Id == kCmdWFOR || s.CurrentCommand.Id == kCmdWTIL)
      ApplyCompletionRule(s, DispatchCommand(s.CurrentCommand.Id, s, Phase::WaitTick, NoSocket, 0));
  }
}

// A socket's event, handed on by the loop to the session that owns the
// socket.
void OnSocketMessage(Session& s, SocketMsg from, int event, int error) {
  // Once the panel is gone nothing reaches the commands.
  if (!s.PanelAlive) return;
  if (s.Failed == 1) return;
  const char* trace = "case CONTROLMSG: in Dialog1()\r\n";
  const char* text = "Winsock error %d on Control Socket";
  SocketRole role = SocketRole::kControl;
  if (from == DATA) {
    if (event == FD_WRITE) s.ClearToSendData = 1;
    trace = "case DATA: in Dialog1()\r\n";
    text = "Winsock error %d on Data Socket";
    role = SocketRole::kData;
  } else if (from == LISTEN) {
    trace = "case LISTEN: in Dialog1()\r\n";
    text = "Winsock error %d on Listen Socket";
    role = SocketRole::kListen;
  }
  Trace(s, trace);
  // A listing's data connection reset in its TLS handshake has carried no
  // data: the listing's close check looks at it like any other close.
  if (from == DATA && event == FD_CLOSE && error == WSAECONNRESET && ListingRuns(s) &&
      s.Socket.Data.Handshaking() && s.DataPhase.Progress.Bytes == 0)
    error = 0;
  if (error != 0) {
    // A host with several addresses: the next is tried before CONN fails.
    if (from == CONTROLMSG && event == FD_CONNECT && ConnectNextAddress(s, error)) return;
    SocketErrorPath(s, FailKind::kSocketEvent, role, text, error);
    return;
  }
  if (from == CONTROLMSG && event == FD_READ && !ReadsControl(s.CurrentCommand.Id))
    s.ControlReadPending = 1;
  ApplyCompletionRule(s, DispatchCommand(s.CurrentCommand.Id, s, Phase::Network, from, event));
}

// A tick of one of the run's timers; once the panel is gone nothing more
// is done.
void OnTimerMessage(Session& s, int id) {
  if (s.PanelAlive) OnTimer(s, id);
}

// A running worker is told to stop and waited for, while its progress and
// its end (posted work) are still carried out; every other message waits
// its turn.
void WaitForWorker(Session& s) {
  if (s.WorkerBusy != 1) return;
  StopWebWorker(s);
  Loop().RunPostedWorkUntil([&s] { return s.WorkerBusy != 1; });
}

// The Cancel button (Esc, Ctrl-C, a cancelled prompt) and CANCELMSG both
// arrive as the dialog's commands.
void OnCommand(Session& s, bool user_cancel) {
  Trace(s, "case WM_COMMAND: in Dialog1()\r\n");
  if (user_cancel) {
    Trace(s, "case IDCANCEL: in Dialog1()\r\n");
    s.Failed = 1;
    WaitForWorker(s);
    Fail(s, FailKind::kCancel, "User Cancelled\r\n");
    LogError2(s, s.ErrorText);
    WriteFailureNow(s);
    s.Aborted = 1;
    CancelMsg(s);
  } else {
    CancelMsg(s);
  }
}

void OnClose(Session& s) {
  if (s.PanelClosed) return;
  s.PanelClosed = true;
  Trace(s, "case WM_DESTROY in MainWndProc()\r\n");
  if (s.CurrentCommand.Id != 0) s.Failed = 1;
  WaitForWorker(s);
  CloseLanes(s);
  Trace(s, "case WM_DESTROY: in MainWndProc() LocalFree()\r\n");
  Trace(s, "case WM_DESTROY: in MainWndProc() ExitProcedure()\r\n");
  ExitProcedure(s);
  s.ScriptText.clear();
  s.ScriptText.shrink_to_fit();
  Loop().PostQuit(0);
}

// An extra connection's next step: a set-up step, or a line of its file.
void LaneStep(Session& s) {
  if (s.CurrentState.WaitingForResponseCode != 0 || s.CurrentState.TransferInProgress != 0) return;
  if (!LaneHasStep(s)) return;
  s.IdleSeconds = 0;
  s.CurrentState.WaitingForResponseCode = 1;
  const int id = NextLaneCommand(s);
  int result = 0;
  if (CheckPreReq(id, s) != 1)
    Fail(s, FailKind::kPrerequisite, "CheckPreReq() FALSE");
  else
    result = DispatchCommand(id, s, Phase::Start, NoSocket, 0) == 1 ? 1 : 0;
  if (result == 1) PassOnControlRead(s);
  ApplyCompletionRule(s, result);
}

// A message of the run, for this session.
void OnRunMessage(Session& s, RunMsg m, int event, int error) {
  // The main window's own message.
  if (m == RunEnd) {
    OnClose(s);
    return;
  }
  // The lookup result still reaches CONN's routine after a failure; once the
  // panel is gone nothing does.
  if (!s.PanelAlive) return;
  if (m == CANCELMSG) {
    OnCommand(s, false);
  } else if (m == PROCESSCOMMAND) {
    if (s.Failed == 1) return;
    if (s.Lane.Lead != nullptr) {
      LaneStep(s);
      return;
    }
    Trace(s, "case PROCESSCOMMAND: in Dialog1()\r\n");
    if (HoldForLanes(s)) return;
    if (s.CurrentState.WaitingForResponseCode == 0 && s.CurrentState.TransferInProgress == 0) {
      s.CurrentState.WaitingForResponseCode = 1;
      int result = ProcessCommandProc(s);
      if (result == 1) {
        PassOnControlRead(s);
        OpenLanes(s);
      }
      ApplyCompletionRule(s, result);
    } else {
      Trace(s, "case PROCESSCOMMAND: (Cancelled)in Dialog1()\r\n");
    }
  } else if (m == CONNECTEDMSG) {
    Trace(s, "case CONNECTEDMSG: in Dialog1()\r\n");
    if (error != 0) {
      SocketErrorPath(s, FailKind::kLookup, SocketRole::kControl,
                      "Unable to connect to remote host %d\r\n", error);
      return;
    }
    ApplyCompletionRule(s, DispatchCommand(s.CurrentCommand.Id, s, Phase::LookupDone, NoSocket, event));
  }
}

}  // namespace

void StartStatusPanel(Session& s) {
  s.Dispatch.OnRunMessage = OnRunMessage;
  s.Dispatch.ApplyCompletionRule = ApplyCompletionRule;
  s.Dispatch.OnSocket = OnSocketMessage;
  s.Dispatch.OnTimer = OnTimerMessage;
  s.PanelAlive = true;
  s.PanelClosed = false;
  s.WorkerBusy = 0;
  // The first command starts "StartDelay" milliseconds after start-up
  // (700 unless a settings file says otherwise; 0 starts at once).
  int delay = SettingInt(s, "StartDelay", 700);
  if (delay < 1) delay = 1;
  if (delay > 60000) delay = 60000;
  SetRunTimer(s, kStartTimer, delay);
  // "MaxRunTime" (seconds, 0 = none): a deadline for the whole run.
  int limit = SettingInt(s, "MaxRunTime", 0);
  if (limit > 0) SetRunTimer(s, kRunLimitTimer, limit > 2000000 ? 2000000000 : limit * 1000);
}

void ApplyCompletionRule(Session& s, int result) {
  if (result != 1) {
    if (RetryFailedStep(s)) return;
    StepFailed(s);
  } else if (s.CommandBusy == 0) {
    NoteStepDone(s);
    s.CommandBusy = 1;
    s.CommandCount += 1;
    PostRun(s, PROCESSCOMMAND);
  }
}

void HandleMessage(Session& s, const Message& m) {
  // A socket's event, and a message of the run, go to their owner.
  if (EventLoop::Dispatch(m)) return;
  if (m.msg == CloseRequest) {
    Trace(s, "case WM_SYSCOMMAND in MainWndProc()\r\n");
    if (!s.PanelClosed) {
      s.Aborted = 1;
      Trace(s, "case SC_CLOSE in MainWndProc()\r\n");
      WriteFailureNow(s);
      if (s.PanelAlive) OnCommand(s, false);
    }
    return;
  }
  if (!s.PanelAlive) return;
  if (m.msg == UserCancel) OnCommand(s, true);
}

}  // namespace vanto
