// PORT and PASV: preparing the data connection of the next transfer.
#include "transfer/dataconn.h"

#include "core/log.h"
#include "ftp/control.h"
#include "platform/event_loop.h"
#include "platform/terminal.h"
#include "core/steps.h"
#include "transfer/data_phase.h"

namespace vanto {

const AcceptTexts kAcceptNLST{"Winsock Error %d on call accept() in ExecNLST()\r\n",
                              "Winsock Error %d on call closesocket() in ExecNLST()\r\n",
                              "Winsock Error %d on call WSAAsyncSelect() in ExecNLST()\r\n"};
const AcceptTexts kAcceptRETR{"Winsock Error %d on call accept() in ExecRETR()\r\n",
                              "Winsock Error %d on call closesocket() in ExecRETR()\r\n",
                              "Winsock Error %d on call WSAAsyncSelect() in ExecRETR()\r\n"};
const AcceptTexts kAcceptSTOR{
    "Winsock Error %d on call accept() in ExeSTOR()\r\n",
    "Winsock Error %d on call closesocket(pVANTO->Socket.Listen) in ExecSTOR()\r\n",
    "Winsock Error %d on call WSAAsyncSelect() in ExecSTOR()\r\n"};
const AcceptTexts kAcceptLIST{"Winsock Error %d on call accept() in ExecLIST()\r\n",
                              "Winsock Error %d on call closesocket() in ExecLIST()\r\n",
                              "Winsock Error %d on call WSAAsyncSelect() in ExecLIST()\r\n"};

namespace {

// EPSV and EPRT stand in for PASV and PORT when asked for, and always on an
// IPv6 connection, which PASV and PORT cannot name.
bool UseExtended(Session& s) {
  if (s.EPSVMode == 1) return true;
  SockAddr local;
  return s.Socket.Control.LocalAddress(local) && local.IsV6();
}

// Steps shared by PORT and PASV before the request is built. False when the
// command has already ended (a generated script reusing a ready port).
bool Begin(Session& s, const char* status, bool passive) {
  s.Reply530Count = 0;
  s.IdleSeconds = 0;
  PanelSetText(kFieldCommand, status);
  s.Reply550 = 0;
  if (passive) s.PASVMode = 1;
  if (s.CurrentState.DataPortReady == 1 && s.SavedCommandCount != 0) {
    CommandDone(s);
    return false;
  }
  s.DataAccepted = 0;
  return true;
}

int SendAndWait(Session& s, const std::string& request, const char* send_fail) {
  if (!LogAndConfirm(s, request, request)) return 0;
  if (!SendRequest(s, request, send_fail)) return 0;
  s.CurrentState.WaitingForResponseCode = 1;
  return 1;
}

// The passive data connection: to the control connection's peer with the
// port of the 227 reply (the reply's address only when asked for).
int OpenPassive(Session& s) {
  // A 227 reply without a sound address must not send the data elsewhere
  // (to a port of an earlier reply, or one made of a cut-off number).
  if (!s.Reader.PassiveProblem.empty()) {
    return CommandFailed(s, s.Reader.PassiveProblem);
  }
  SockAddr target = s.PassiveAddress;
  SockAddr peer;
  if (s.Reader.Extended) {
    // A 229 reply names a port only: the address is the server's own.
    if (!s.Socket.Control.PeerAddress(peer))
      return SocketCallFailed(s, "Winsock Error %d on call getpeername() in ExecPASV()\r\n", 10057);
    target = peer;
    target.port = s.PassiveAddress.port;
  } else if (!FlagSetting(s, "PASVUseReplyAddress") && s.Socket.Control.PeerAddress(peer)) {
    target = peer;
    target.port = s.PassiveAddress.port;
  }
  s.Socket.Data = Socket::Tcp(target.family);
  s.Tls.RequestSent = false;
  if (!s.Socket.Data.valid())
    return SocketCallFailed(s, "Winsock Error %d on call socket() in ExecPASV()\r\n", s.Socket.Data.LastError());
  if (!SelectDataSocket(s))
    return SocketCallFailed(s, "Winsock Error %d on call WSAAsyncSelect() in ExecPASV()\r\n", 10022);
  if (s.Socket.Data.BindAny() == SOCKET_ERROR)
    return SocketCallFailed(s, "Winsock Error %d on call bind() in ExecPASV()\r\n", s.Socket.Data.LastError());
  if (s.Socket.Data.Connect(target) == SOCKET_ERROR && s.Socket.Data.LastError() != WSAEWOULDBLOCK)
    return SocketCallFailed(s, "Winsock Error %d on call connect() in ExecCONN\r\n", s.Socket.Data.LastError());
  return 1;
}

}  // namespace

int StartDataTls(Session& s) {
  if (!s.Tls.DataProtected || !s.Tls.Client || s.Socket.Data.Encrypted()) return 1;
  std::string error;
  auto stream = s.Tls.Client->Stream(s.Socket.Data.fd(), s.HostName, false, error);
  if (!stream) return CommandFailed(s, error + "\r\n");
  s.Socket.Data.SetStream(std::move(stream));
  return s.Tls.RequestSent ? DataRequestSent(s) : 1;
}

int DataRequestSent(Session& s) {
  s.Tls.RequestSent = true;
  if (!s.Socket.Data.valid() || !s.Socket.Data.Encrypted()) return 1;
  // The server waits for the first message of the handshake; the rest goes
  // on with the transfer's own reads and writes.
  if (s.Socket.Data.Handshake() == SOCKET_ERROR) {
    // An empty listing's connection, closed already: the listing's close
    // check ends it.
    if (ListingCutInHandshake(s)) {
      Loop().PostSocketEvent(s.Socket.Data.fd(), FD_CLOSE, SessionSocket(s, DATA));
      return 1;
    }
    return CommandFailed(s, "TLS on the data connection failed: " + s.Socket.Data.StreamProblem() + "\r\n");
  }
  return 1;
}

bool SelectDataSocket(Session& s) {
  return Loop().AsyncSelect(s.Socket.Data.fd(), SessionSocket(s, DATA), FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE);
}

bool CreatePortCommand(Session& s) {
  // The listener is reachable only on the interface that reaches the server.
  SockAddr local, listening;
  bool have_local = s.Socket.Control.LocalAddress(local);
  s.Socket.Listen = Socket::Tcp(local.family);
  s.Tls.RequestSent = false;
  if (!s.Socket.Listen.valid())
    return SocketCallFailed(s, "Winsock Error %d on call socket() in CreatePortCommand()\r\n",
                s.Socket.Listen.LastError());
  if (!Loop().AsyncSelect(s.Socket.Listen.fd(), SessionSocket(s, LISTEN), FD_ACCEPT))
    return SocketCallFailed(s, "Winsock Error %d on call WSAAsyncSelect() in CreatePortCommand()\r\n", 10022);
  if (!have_local)
    return SocketCallFailed(s, "Winsock Error %d on call getsockname() in CreatePortCommand()\r\n",
                s.Socket.Control.valid() ? 10022 : 10038);
  if (s.Socket.Listen.BindListener(local, s.ListenPorts) == SOCKET_ERROR)
    return SocketCallFailed(s, "Winsock Error %d on call bind() in CreatePortCommand()\r\n",
                s.Socket.Listen.LastError());
  if (!s.Socket.Listen.LocalAddress(listening))
    return SocketCallFailed(s, "Winsock Error %d on call getsockname() in CreatePortCommand()\r\n", 10022);
  if (s.Socket.Listen.Listen(0) == SOCKET_ERROR)
    return SocketCallFailed(s, "Winsock Error %d on call listen() in CreatePortCommand()\r\n",
                s.Socket.Listen.LastError());
  if (s.LocalHostName.empty()) {
    s.LocalHostName = local.Dotted();
    PanelSetText(kFieldLocal, s.LocalHostName);
  }
  const auto* b = reinterpret_cast<const unsigned char*>(&local.addr);
  if (UseExtended(s)) {
    // EPRT's argument: the protocol (1 IPv4, 2 IPv6), the address, the port.
    s.CurrentCommand.Text =
        Format("|%d|%s|%d|\r\n", local.IsV6() ? 2 : 1, local.Dotted().c_str(), listening.port);
  } else {
    s.CurrentCommand.Text = Format("%d,%d,%d,%d,%d,%d\r\n", b[0], b[1], b[2], b[3],
                                   listening.port >> 8, listening.port & 0xFF);
  }
  return true;
}

int AcceptStep(Session& s, const AcceptTexts& texts) {
  SockAddr from;
  Socket accepted = s.Socket.Listen.Accept(&from);
  if (!accepted.valid()) {
    // Someone else's connection that went away before it was taken: there
    // is nothing to accept, and the listener waits on.
    if (accepted.LastError() == WSAEWOULDBLOCK) return 1;
    s.IdleSeconds = 0;
    return SocketCallFailed(s, texts.accept, accepted.LastError());
  }
  // Only the server may connect: anyone else on the network could otherwise
  // take an upload or slip in the content of a download. A stranger is shut
  // out and the listener keeps waiting for the server.
  SockAddr server;
  if (s.PORTAnyPeer != 1 &&
      !(s.Socket.Control.PeerAddress(server) && server.SameHost(from))) {
    accepted.Close();
    LogWrite(s, Format("Data connection from %s closed: it does not come from the server\r\n",
                       from.Dotted().c_str()));
    return 1;
  }
  s.IdleSeconds = 0;
  s.Socket.Data = std::move(accepted);
  if (s.Socket.Listen.Close() == SOCKET_ERROR) return SocketCallFailed(s, texts.close, s.Socket.Listen.LastError());
  if (!SelectDataSocket(s)) return SocketCallFailed(s, texts.select, 10022);
  s.DataAccepted = 1;
  return StartDataTls(s);
}

// The events that PORT and PASV treat alike: the data socket's writability
// is remembered, and a connection to the listening socket is accepted.
static int OtherDataEvent(Session& s, SocketMsg msg, int event) {
  if (msg == DATA && event == FD_WRITE) s.ClearToSendData = 1;
  if (msg == LISTEN && event == FD_ACCEPT) return AcceptStep(s, kAcceptNLST);
  return 1;
}

int ExecPORT(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase == Phase::Start) {
    if (!Begin(s, "Establish the Data Port", false)) return 1;
    if (!CreatePortCommand(s)) {
      return CommandFailed(s, "CreatePortCommand() returned FALSE in ExecPORT");
    }
    return SendAndWait(s, (UseExtended(s) ? "EPRT " : "PORT ") + s.CurrentCommand.Text,
                       "Winsock Error %d On send() in ExecPORT\r\n");
  }
  if (phase != Phase::Network) return 1;
  if (msg == CONTROLMSG && event == FD_READ) {
    int r = ReadAndCheck(s, "200 ");
    if (r < 0) return 0;
    if (r == 1) {
      s.CurrentState.DataPortReady = 1;
      CommandDone(s);
    }
  } else {
    return OtherDataEvent(s, msg, event);
  }
  return 1;
}

int ExecPASV(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase == Phase::Start) {
    if (!Begin(s, "Establish the PASV Data Port", true)) return 1;
    s.Reader.Extended = UseExtended(s);
    return SendAndWait(s, s.Reader.Extended ? "EPSV\r\n" : "PASV\r\n",
                       "Winsock Error %d On send() in ExecPASV\r\n");
  }
  if (phase != Phase::Network) return 1;
  if (msg == CONTROLMSG && event == FD_READ) {
    int r = ReadAndCheck(s, s.Reader.Extended ? "229 " : "227 ");
    if (r < 0) return 0;
    if (r == 1) return OpenPassive(s);
  } else if (msg == DATA && event == FD_CONNECT) {
    if (StartDataTls(s) == 0) return 0;
    s.CurrentState.DataPortReady = 1;
    CommandDone(s);
  } else {
    return OtherDataEvent(s, msg, event);
  }
  return 1;
}

}  // namespace vanto
