#include "app/session.h"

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
  s.Tls.ConnStep = 0;
  s.Tls.ProtStep = 0;
  s.Tls.DataProtected = false;
  if (s.Tls.Client) s.Tls.Client->ForgetSession();
  s.RestoreBinary = 0;
  s.TempScriptActive = 0;
  s.TransferType = 'A';
  s.CurrentCommand.Text.clear();
  s.LoginRefusal.clear();
}

Session& TheSession() {
  static Session session;
  return session;
}

}  // namespace vanto
