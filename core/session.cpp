#include "core/session.h"
#include "platform/event_loop.h"

#include <algorithm>

namespace vanto {

void InitSession(Session& s) {
  s.LogFile.Close();
  s.PASVMode = 0;
  s.DeleteOverRide = 0;
  s.DeleteOverRide550 = 0;
  s.ScriptPos = 0;
  s.DataAccepted = 0;
  s.Reply530Count = 0;
  s.CurrentCommand.Id = 0;
  s.CommandCount = 0;
  s.Aborted = 0;
  s.LogPath.clear();
  s.LocalHostName.clear();
  ResetConnection(s);
}

void ResetConnection(Session& s) {
  // The sockets are closed by whoever gave them up (QUIT closes the control
  // connection before it resets); here they only become "none".
  s.Socket.Control.Close();
  s.Socket.Data.Close();
  s.Socket.Listen.Close();
  s.LocalName.clear();
  s.RemoteName.clear();
  s.HostName.clear();
  s.LookupHandle = 0;
  s.ClearToSendData = 0;
  s.SkipExistingLocal = 0;
  s.StoreUnique = 0;
  s.StoreAppend = 0;
  s.CurrentState = ProtocolState{};
  SetLoginState(s, LoginState::Closed);
  s.Tls.DataProtected = false;
  if (s.Tls.Client) s.Tls.Client->ForgetSession();
  s.RestoreBinary = 0;
  s.TempScriptActive = 0;
  s.TransferType = 'A';
  s.CurrentCommand.Text.clear();
  s.LoginRefusal.clear();
}

int Fail(Session& s, FailKind kind, std::string text) {
  s.Failure = FailureRec{};
  s.Failure.kind = kind;
  s.ErrorText = std::move(text);
  s.Failure.text = s.ErrorText;
  return 0;
}

int FailSocket(Session& s, FailKind kind, SocketRole role, int error, std::string text) {
  Fail(s, kind, std::move(text));
  s.Failure.role = role;
  s.Failure.socket_error = error;
  s.LastWinsockError = error;
  return 0;
}

int FailLocal(Session& s, FailKind kind, const std::string& written, std::string text) {
  Fail(s, kind, std::move(text));
  s.Failure.written = written;
  s.Failure.path = MapLocalPath(written, s.SettingsPath);
  return 0;
}

const FailureRec& FailureOf(const Session& s, const std::string& message) {
  static const FailureRec other = [] {
    FailureRec f;
    f.kind = FailKind::kOther;
    return f;
  }();
  if (s.Failure.kind == FailKind::kNone || s.Failure.text != message) return other;
  return s.Failure;
}

void SetLoginState(Session& s, LoginState next) {
  s.Login.state_.Set(next);
  ProtocolState& st = s.CurrentState;
  if (next == LoginState::Closed) {
    st.Connected = st.UserAccepted = st.LoggedIn = 0;
    return;
  }
  if (next >= LoginState::Connected) st.Connected = 1;
  if (next >= LoginState::UserAccepted) st.UserAccepted = 1;
  if (next >= LoginState::LoggedIn) st.LoggedIn = 1;
}

void ReachLogin(Session& s, LoginState level) {
  SetLoginState(s, std::max(s.Login.get(), level));
}

void PostRun(Session& s, RunMsg m) {
  Loop().PostTo(User, m, [&s, m](int event, int error) {
    if (s.Dispatch.OnRunMessage != nullptr) s.Dispatch.OnRunMessage(s, m, event, error);
  });
}

SocketHandler SessionSocket(Session& s, SocketMsg from) {
  return [&s, from](int event, int error) {
    if (s.Dispatch.OnSocket != nullptr) s.Dispatch.OnSocket(s, from, event, error);
  };
}

bool SetRunTimer(Session& s, int id, int period_ms) {
  return Loop().SetTimer(s.TimerBase + id, period_ms, [&s, id](int, int) {
    if (s.Dispatch.OnTimer != nullptr) s.Dispatch.OnTimer(s, id);
  });
}

void KillRunTimer(Session& s, int id) { Loop().KillTimer(s.TimerBase + id); }


}  // namespace vanto
