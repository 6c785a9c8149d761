// CONN and OPEN: resolve the server's name, open the control connection and
// wait for the greeting.
#include "ftp/connect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "app/dispatch.h"
#include "app/log.h"
#include "ftp/control.h"
#include "platform/event_loop.h"
#include "platform/terminal.h"
#include "script/commands.h"

namespace vanto {
namespace {

// Numbers of the host lookups; the one CONN waits for is in LookupHandle.
uint64_t g_next_lookup = 1;

// getaddrinfo for IPv4; 0 or the WinSock error number.
int Resolve(const std::string& host, uint32_t& addr) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return WinsockErrorFromGai(rc);
  int err = WSAHOST_NOT_FOUND;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr != nullptr) {
      addr = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
      err = 0;
      break;
    }
  }
  freeaddrinfo(res);
  return err;
}


int Connect(Session& s) {
  // An aborted run (a template script, a cancel) never opens a connection:
  // the command waits until the run ends.
  if (s.Aborted == 1) return 1;
  s.Socket.Control = Socket::Tcp();
  if (!s.Socket.Control.valid())
    return SocketCallFailed(s, "Winsock Error %d on call socket() in ExecCONN\r\n", s.Socket.Control.LastError());
  if (!Loop().AsyncSelect(s.Socket.Control.fd(), CONTROLMSG, FD_READ | FD_WRITE | FD_CONNECT))
    return SocketCallFailed(s, "Winsock Error %d on call WSAAsyncSelect() in ExecCONN\r\n", WinsockErrorFromErrno(errno));
  if (s.Socket.Control.Connect(s.ControlAddress) == SOCKET_ERROR &&
      s.Socket.Control.LastError() != WSAEWOULDBLOCK)
    return SocketCallFailed(s, "Winsock Error %d on call connect() in ExecCONN\r\n", s.Socket.Control.LastError());
  s.IdleSeconds = 0;
  return 1;
}

}  // namespace

void CancelHostLookup(Session& s) {
  // The helper thread cannot be stopped; its result, when it comes, no
  // longer matches LookupHandle and is dropped.
  s.LookupHandle = 0;
}

void HostLookupDone(Session& s, uint64_t handle, uint32_t addr, int error) {
  if (handle == 0 || s.LookupHandle != handle) return;  // cancelled, or another lookup's
  s.LookupAddress = addr;
  HandleMessage(s, Message{CONNECTEDMSG, handle, error == 0 ? 4 : 0, error, 0, {}});
}

int ExecCONN(Session& s, Phase phase, Msg msg, int event) {
  if (phase == Phase::Start) {
    FlagSetting(s, "BringToTop");  // read, but a terminal has no window to raise
    s.LookupHandle = 0;
    s.IdleSeconds = 0;
    PanelSetText(kFieldCommand, "Connect to Remote Host");
    s.CurrentState.WaitingForResponseCode = 1;
    const std::string& arg = s.CurrentCommand.Text;
    size_t colon = arg.find(':');
    s.HostName = arg.substr(0, colon);
    PanelSetText(kFieldRemote, s.HostName);
    s.Port = colon == std::string::npos ? 21 : std::atoi(arg.c_str() + colon + 1);
    s.ControlAddress = SockAddr{};
    s.ControlAddress.port = static_cast<uint16_t>(s.Port & 0xFFFF);
    s.ControlAddress.addr = inet_addr(s.HostName.c_str());
    if (s.ControlAddress.addr != INADDR_NONE) return Connect(s);

    if (FlagSetting(s, "Blocking")) {
      uint32_t addr = 0;
      int err = Resolve(s.HostName, addr);
      if (err != 0) return SocketCallFailed(s, "Winsock Error %d getting remote host name(2) in ExecCONN\r\n", err);
      s.ControlAddress.addr = addr;
      return Connect(s);
    }
    // The lookup thread gets a copy of the name and hands its result back
    // to the loop's thread as posted work; it never touches the session.
    uint64_t handle = g_next_lookup++;
    s.LookupHandle = handle;
    try {
      std::thread([&s, handle, host = s.HostName] {
        uint32_t addr = 0;
        int err = Resolve(host, addr);
        Loop().PostWork([&s, handle, addr, err] { HostLookupDone(s, handle, addr, err); });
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
    s.ControlAddress.addr = s.LookupAddress;
    return Connect(s);
  }

  if (phase != Phase::Network || msg != CONTROLMSG) return 1;
  if (event == FD_CONNECT) {
    if (s.LocalHostName.empty()) {
      s.LocalHostName = s.ControlAddress.Dotted();
      PanelSetText(kFieldLocal, s.LocalHostName);
    }
    return 1;
  }
  if (event != FD_READ) return 1;
  int r = ReadAndCheck(s, "220 ");
  if (r < 0) return 0;
  if (r == 1) {
    FlagSetting(s, "BringToTop");
    CommandDone(s);
    s.CurrentState.Connected = 1;
  }
  return 1;
}

}  // namespace vanto
