// CONN and OPEN: resolve the server's name, open the control connection and
// wait for the greeting.
#include "ftp/connect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/log.h"
#include "ftp/control.h"
#include "platform/event_loop.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "core/steps.h"

namespace vanto {
namespace {


// getaddrinfo for both families, in the resolver's order (which puts the
// addresses most likely to work first); 0 or the WinSock error number.
int Resolve(const std::string& host, std::vector<SockAddr>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return WinsockErrorFromGai(rc);
  out.clear();
  for (addrinfo* p = res; p != nullptr && out.size() < 16; p = p->ai_next) {
    if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) && p->ai_addr != nullptr)
      out.push_back(SockAddr::From(p->ai_addr));
  }
  freeaddrinfo(res);
  return out.empty() ? WSAHOST_NOT_FOUND : 0;
}

int Connect(Session& s) {
  // An aborted run (a template script, a cancel) never opens a connection:
  // the command waits until the run ends.
  if (s.Aborted == 1) return 1;
  s.ControlAddress = s.ControlAddresses.at(s.ControlAddressIndex);
  s.ControlAddress.port = static_cast<uint16_t>(s.Port & 0xFFFF);
  s.Socket.Control = Socket::Tcp(s.ControlAddress.family);
  if (!s.Socket.Control.valid())
    return SocketCallFailed(s, "Winsock Error %d on call socket() in ExecCONN\r\n", s.Socket.Control.LastError());
  if (!Loop().AsyncSelect(s.Socket.Control.fd(), SessionSocket(s, CONTROLMSG), FD_READ | FD_WRITE | FD_CONNECT))
    return SocketCallFailed(s, "Winsock Error %d on call WSAAsyncSelect() in ExecCONN\r\n", WinsockErrorFromErrno(errno));
  if (s.Socket.Control.Connect(s.ControlAddress) == SOCKET_ERROR &&
      s.Socket.Control.LastError() != WSAEWOULDBLOCK)
    return SocketCallFailed(s, "Winsock Error %d on call connect() in ExecCONN\r\n", s.Socket.Control.LastError());
  s.IdleSeconds = 0;
  return 1;
}

// The control connection's handshake goes on: 1 going on or done, 0
// failed. Explicit TLS ends CONN with it; implicit TLS waits for the
// greeting next.
int HandshakeStep(Session& s) {
  int r = s.Socket.Control.Handshake();
  if (r == 0) return 1;
  if (r == SOCKET_ERROR)
    return CommandFailed(s, Format("TLS with %s failed: %s\r\n", s.HostName.c_str(),
                                   s.Socket.Control.StreamProblem().c_str()));
  LogWrite(s, "*** TLS established: " + s.Socket.Control.StreamSummary() + "\r\n");
  if (s.Tls.Mode == 2) {
    SetLoginState(s, LoginState::Greeting);
    return 1;
  }
  CommandDone(s);
  SetLoginState(s, LoginState::Connected);
  return 1;
}

// The control connection becomes encrypted from here on.
int StartControlTls(Session& s) {
  std::string error;
  auto stream = s.Tls.Client->Stream(s.Socket.Control.fd(), s.HostName, true, error);
  if (!stream) return CommandFailed(s, error + "\r\n");
  s.Socket.Control.SetStream(std::move(stream));
  SetLoginState(s, LoginState::TlsHandshake);
  return HandshakeStep(s);
}

// CONN's TLS settings: 1 to go on, 0 when they cannot be used.
int PrepareTls(Session& s) {
  SetLoginState(s, LoginState::Greeting);
  s.Tls.DataProtected = false;
  if (s.Tls.Mode == 0) return 1;
  if (s.Tls.Mode != 1 && s.Tls.Mode != 2)
    return CommandFailed(s, Format("FTPS=%d in the settings: it must be 0 (plain), 1 (AUTH TLS) or 2 "
                                   "(implicit TLS)\r\n", s.Tls.Mode));
  if (!s.Tls.Client) {
    std::string error;
    s.Tls.Client = TlsClient::Create(s.Tls.Verify != 0, s.Tls.CAFile, error);
    if (!s.Tls.Client) return CommandFailed(s, error + "\r\n");
    if (s.Tls.Verify == 0) LogWrite(s, "*** FTPSVerify=0: the server's certificate is not checked\r\n");
  }
  return 1;
}

}  // namespace

void CancelHostLookup(Session& s) {
  // The helper thread cannot be stopped; its result, when it comes, no
  // longer matches LookupHandle and is dropped.
  s.LookupHandle = 0;
}

namespace {

// The port text after the colon, read as atoi reads it (blanks, a sign,
// then the leading digits), without overflow; -1 when it is below 1 or
// above 65535 (no digits give 0).
int PortValue(const std::string& text) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos) return -1;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 65535) return -1;
  }
  if (negative || value < 1) return -1;
  return static_cast<int>(value);
}

// False, with the reason, for a port that is no TCP port.
bool TakePort(const std::string& text, int& port, std::string* why) {
  const int value = PortValue(text);
  if (value > 0) {
    port = value;
    return true;
  }
  if (why != nullptr) {
    if (text.find_first_not_of(" \t") == std::string::npos) {
      *why = "no port follows the ':'";
    } else {
      // The port as written, cut to a length worth showing.
      std::string shown = MakeVisible(text.substr(0, 24), Visible::kField);
      if (text.size() > 24) shown += "...";
      *why = "the port " + shown + " is not a number from 1 to 65535";
    }
  }
  return false;
}

}  // namespace

bool SplitHostPort(const std::string& arg, std::string& host, int& port, int default_port,
                   std::string* why) {
  port = default_port;
  if (!arg.empty() && arg[0] == '[') {
    size_t close = arg.find(']');
    if (close == std::string::npos) {
      if (why != nullptr) *why = "the IPv6 address has no closing ']'";
      return false;
    }
    host = arg.substr(1, close - 1);
    if (close + 1 < arg.size() && arg[close + 1] == ':') return TakePort(arg.substr(close + 2), port, why);
    return true;
  }
  size_t colon = arg.find(':');
  if (colon != std::string::npos && arg.find(':', colon + 1) != std::string::npos) {
    host = arg;  // an IPv6 address without brackets cannot carry a port
    return true;
  }
  host = arg.substr(0, colon);
  if (colon != std::string::npos) return TakePort(arg.substr(colon + 1), port, why);
  return true;
}

bool ConnectNextAddress(Session& s, int error) {
  if (s.CurrentCommand.Id != kCmdCONN || s.CurrentState.Connected == 1) return false;
  if (s.ControlAddressIndex + 1 >= s.ControlAddresses.size()) return false;
  LogWrite(s, Format("*** Connect to %s failed (Winsock error %d); trying the next address\r\n",
                     s.ControlAddress.Dotted().c_str(), error));
  s.Socket.Control.Close();
  ++s.ControlAddressIndex;
  return Connect(s) == 1;
}

void HostLookupDone(Session& s, uint64_t handle, std::vector<SockAddr> addrs, int error) {
  if (handle == 0 || s.LookupHandle != handle) return;  // cancelled, or another lookup's
  s.LookupAddresses = std::move(addrs);
  if (s.Dispatch.OnRunMessage != nullptr)
    s.Dispatch.OnRunMessage(s, CONNECTEDMSG, error == 0 ? 4 : 0, error);
}

int ExecCONN(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase == Phase::Start) {
    FlagSetting(s, "BringToTop");  // read, but a terminal has no window to raise
    s.LookupHandle = 0;
    s.IdleSeconds = 0;
    PanelSetText(kFieldCommand, "Connect to Remote Host");
    s.CurrentState.WaitingForResponseCode = 1;
    if (PrepareTls(s) == 0) return 0;
    std::string why;
    if (!SplitHostPort(s.CurrentCommand.Text, s.HostName, s.Port, s.Tls.Mode == 2 ? 990 : 21, &why))
      return CommandFailed(s, Format("CONN %s: %s\r\n", s.CurrentCommand.Text.c_str(), why.c_str()));
    PanelSetText(kFieldRemote, s.HostName);
    s.ControlAddresses.clear();
    s.ControlAddressIndex = 0;
    SockAddr numeric;
    if (SockAddr::Parse(s.HostName, numeric)) {
      s.ControlAddresses.push_back(numeric);
      return Connect(s);
    }

    if (FlagSetting(s, "Blocking")) {
      int err = Resolve(s.HostName, s.ControlAddresses);
      if (err != 0) return SocketCallFailed(s, "Winsock Error %d getting remote host name(2) in ExecCONN\r\n", err);
      return Connect(s);
    }
    // The lookup thread gets a copy of the name and hands its result back
    // to the loop's thread as posted work; it never touches the session.
    uint64_t handle = s.NextLookup++;
    s.LookupHandle = handle;
    try {
      std::thread([&s, handle, host = s.HostName] {
        std::vector<SockAddr> addrs;
        int err = Resolve(host, addrs);
        Loop().PostWork([&s, handle, addrs = std::move(addrs), err]() mutable {
          HostLookupDone(s, handle, std::move(addrs), err);
        });
      }).detach();
    } catch (...) {
      s.LookupHandle = 0;
      return SocketCallFailed(s, "Winsock Error %d on call WSAAsyncGetHostByName() in ExecCONN\r\n", 10055);
    }
    return 1;
  }

  if (phase == Phase::LookupDone) {
    if (s.Failed == 1 || s.Aborted == 1) return 1;
    s.LookupHandle = 0;
    s.ControlAddresses = std::move(s.LookupAddresses);
    s.ControlAddressIndex = 0;
    if (s.ControlAddresses.empty())
      return FailSocket(s, FailKind::kLookup, SocketRole::kControl, WSAHOST_NOT_FOUND,
                        Format("Unable to connect to remote host %d\r\n", WSAHOST_NOT_FOUND));
    return Connect(s);
  }

  if (phase != Phase::Network || msg != CONTROLMSG) return 1;
  if (event == FD_CONNECT) {
    if (s.LocalHostName.empty()) {
      s.LocalHostName = s.ControlAddress.Dotted();
      PanelSetText(kFieldLocal, s.LocalHostName);
    }
    // Implicit TLS: encrypted from the first byte, the greeting included.
    if (s.Tls.Mode == 2 && s.Login == LoginState::Greeting && !s.Socket.Control.Encrypted())
      return StartControlTls(s);
    return 1;
  }
  if (s.Login == LoginState::TlsHandshake) {
    if (event == FD_READ || event == FD_WRITE) return HandshakeStep(s);
    return 1;
  }
  if (event != FD_READ) return 1;
  if (s.Login == LoginState::AuthTls) {
    // AUTH TLS: a refusal ends the run; nothing goes on in clear text.
    int r = ReadAndCheck(s, "234 ");
    if (r < 0) {
      // A connection lost or a reader's fault is told as it is.
      if (FailureOf(s, s.ErrorText).kind != FailKind::kReply) return 0;
      std::string code = s.Failure.reply.substr(0, 3);
      return CommandFailed(s, Format("%s: the server refused TLS (reply %s to AUTH TLS)\r\n",
                                     s.HostName.c_str(), code.c_str()));
    }
    if (r == 1) return StartControlTls(s);
    return 1;
  }
  int r = ReadAndCheck(s, "220 ");
  if (r < 0) return 0;
  if (r == 1) {
    FlagSetting(s, "BringToTop");
    if (s.Tls.Mode == 1) {
      const std::string request = "AUTH TLS\r\n";
      if (!LogAndConfirm(s, request, request)) return 0;
      if (!SendRequest(s, request, "Winsock Error %d On send() in ExecCONN\r\n")) return 0;
      SetLoginState(s, LoginState::AuthTls);
      return 1;
    }
    CommandDone(s);
    SetLoginState(s, LoginState::Connected);
  }
  return 1;
}

int StartWinsock(Session& s) {
  s.IdleSeconds = 0;
  int no_name = SettingInt(s, "NOgethostname", 0);
  if (no_name == 0) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
      s.LocalHostName.clear();
    } else {
      s.LocalHostName = host;
      PanelSetText(kFieldLocal, s.LocalHostName);
    }
  }
  return 1;
}

}  // namespace vanto
