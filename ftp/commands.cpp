// The commands that send one request on the control connection and finish
// on one accepted reply: USER, PASS, ACCT, CHWD, MDIR, RDIR, TYPE, SMNT,
// QUIT and UDEF.
#include <string>

#include "core/log.h"
#include "ftp/control.h"
#include "ftp/netrc.h"
#include "platform/event_loop.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "core/steps.h"

namespace vanto {
namespace {

struct Member {
  const char* status;     // shown in the Command field
  const char* expected;   // reply code text
  const char* send_fail;  // send-failure text
  void (*on_success)(Session& s);
};

// Phase 1: show, build, log, ask, send. The request is passed in whole;
// `shown` is what the logs and the debug prompt see (a secret masked).
int Start(Session& s, const Member& m, const std::string& request, const std::string& shown) {
  s.IdleSeconds = 0;
  PanelSetText(kFieldCommand, m.status);
  if (!LogAndConfirm(s, shown, shown)) return 0;
  if (!SendRequest(s, request, m.send_fail)) return 0;
  s.CurrentState.WaitingForResponseCode = 1;
  return 1;
}

// On an encrypted control connection the login is followed by PBSZ 0 and
// PROT P (PROT C when the data goes in clear), before the command that
// logged in ends. 1 = sent, 0 = failed.
int SendProtection(Session& s, const std::string& request) {
  if (!LogAndConfirm(s, request, request)) return 0;
  return SendRequest(s, request, "Winsock Error %d On send() after the login\r\n") ? 1 : 0;
}

// The replies to PBSZ and PROT. 1 = going on or done, 0 = failed.
int ProtectionReply(Session& s, const Member& m) {
  int r = ReadAndCheck(s, "200 ");
  if (r == 1 && s.Reader.LastCode.compare(0, 1, "2") != 0) {
    // A refusal that the login's own rules would let pass (a 530).
    Fail(s, FailKind::kReply, s.Reader.LastCode);
    s.Failure.reply = s.Reader.LastCode;
    r = -1;
  }
  if (r < 0) {
    // A connection lost or a reader's fault is told as it is.
    if (FailureOf(s, s.ErrorText).kind != FailKind::kReply) return 0;
    std::string code = s.Failure.reply.substr(0, 3);
    return CommandFailed(s, Format("The server refused %s (reply %s): data connections cannot be "
                                   "set up as FTPSProtectData=%d asks\r\n",
                                   s.Login == LoginState::PbszSent ? "PBSZ 0" : "PROT", code.c_str(),
                                   s.Tls.ProtectData));
  }
  if (r == 0) return 1;
  if (s.Login == LoginState::PbszSent) {
    SetLoginState(s, LoginState::ProtSent);
    return SendProtection(s, s.Tls.ProtectData != 0 ? "PROT P\r\n" : "PROT C\r\n");
  }
  SetLoginState(s, LoginState::ProtAccepted);
  s.Tls.DataProtected = s.Tls.ProtectData != 0;
  if (m.on_success) m.on_success(s);
  CommandDone(s);
  return 1;
}

// Phase 2: the reply on the control connection.
int OnEvent(Session& s, const Member& m, const char* expected, SocketMsg msg, int event) {
  if (msg != CONTROLMSG || event != FD_READ) return 1;
  if (s.Login == LoginState::PbszSent || s.Login == LoginState::ProtSent)
    return ProtectionReply(s, m);
  int r = ReadAndCheck(s, expected);
  if (r < 0) return 0;
  if (r == 1) {
    const bool logged_in = s.Reader.LastCode == "230 ";
    // Once per connection: a later login on it finds PROT accepted.
    if (logged_in && s.Login.get() < LoginState::PbszSent && s.Socket.Control.Encrypted()) {
      SetLoginState(s, LoginState::PbszSent);
      return SendProtection(s, "PBSZ 0\r\n");
    }
    if (m.on_success) m.on_success(s);
    CommandDone(s);
  }
  return 1;
}

int Run(Session& s, Phase phase, SocketMsg msg, int event, const Member& m, const char* verb) {
  if (phase == Phase::Start) {
    std::string request = std::string(verb) + " " + s.CurrentCommand.Text + "\r\n";
    return Start(s, m, request, request);
  }
  if (phase == Phase::Network) return OnEvent(s, m, m.expected, msg, event);
  return 1;
}

const Member kUser{"Send Username", "331 ", "Winsock Error %d On send() in ExecUSER\r\n",
                   [](Session& s) { ReachLogin(s, LoginState::UserAccepted); }};
const Member kPass{"Send Password", "230 ", "Winsock Error %d On send() in ExecPASS\r\n",
                   [](Session& s) {
                     // A tolerated 530 finishes PASS without logging in; the
                     // step is not counted.
                     if (s.Reply530Count == 0)
                       ReachLogin(s, LoginState::LoggedIn);
                     else
                       s.CommandCount -= 1;
                   }};
const Member kAcct{"Specify Account", "230 ", "Winsock Error %d On send() in ExecACCT\r\n", nullptr};
const Member kChwd{"Change the Working Directory", "250 ",
                   "Winsock Error %d On send() in ExecCHWD\r\n", nullptr};
const Member kMdir{"Make a Remote Directory", "257 ", "Winsock Error %d On send() in ExecMDIR\r\n",
                   nullptr};
const Member kRdir{"Removing a Remote Directory", "250 ",
                   "Winsock Error %d On send() in ExecRDIR()\r\n", nullptr};
const Member kType{"Set the Transfer Type", "200 ", "Winsock Error %d On send() in ExecTYPE\r\n",
                   nullptr};
const Member kSmnt{"Stucture Mount", "250 ", "Winsock Error %d On send() in ExecSMNT\r\n", nullptr};
const Member kQuit{"Quiting Remote Host", "221 ", "Winsock Error %d On send() in ExecQUIT\r\n",
                   [](Session& s) {
                     s.Socket.Control.Close();
                     ResetConnection(s);
                     PanelSetText(kFieldRemote, "");
                   }};
const Member kUdef{"User Defined", "", "Winsock Error %d On send() in ExecUDEF\r\n", nullptr};


// PASS without a password and without a terminal: the password from the
// user's netrc file. False (with the reason shown) when there is none.
bool PasswordFromNetrc(const Session& s, std::string& password) {
  std::string why, path;
  switch (NetrcPassword(s.HostName, s.UserName, password, why, path)) {
    case NetrcResult::kFound:
      return true;
    case NetrcResult::kRefused:
      ShowLine("vanto: " + MakeVisible(why, Visible::kField));
      return false;
    case NetrcResult::kNone:
      ShowLine("vanto: PASS without a password: no terminal to ask on, and no entry for " +
               MakeVisible(s.HostName, Visible::kField) + " and user " +
               MakeVisible(s.UserName, Visible::kField) + " in " + MakeVisible(path, Visible::kField));
      break;
  }
  return false;
}

// UDEF's expected code, kept from its start for its replies.
char g_udef_expected[5] = "000 ";

}  // namespace

int ExecUSER(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase == Phase::Start) {
    s.UserName = s.CurrentCommand.Text;
    s.LoginRefusal.clear();  // a new login
  }
  return Run(s, phase, msg, event, kUser, "USER");
}
int ExecCHWD(Session& s, Phase phase, SocketMsg msg, int event) { return Run(s, phase, msg, event, kChwd, "CWD"); }
int ExecMDIR(Session& s, Phase phase, SocketMsg msg, int event) { return Run(s, phase, msg, event, kMdir, "MKD"); }
int ExecRDIR(Session& s, Phase phase, SocketMsg msg, int event) { return Run(s, phase, msg, event, kRdir, "RMD"); }
int ExecSMNT(Session& s, Phase phase, SocketMsg msg, int event) { return Run(s, phase, msg, event, kSmnt, "SMNT"); }

int ExecTYPE(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase == Phase::Start) {
    s.Reply530Count = 0;
    const std::string& arg = s.CurrentCommand.Text;
    s.TransferType = (!arg.empty() && (arg[0] == 'I' || arg[0] == 'i')) ? 'I' : 'A';
  }
  return Run(s, phase, msg, event, kType, "TYPE");
}

int ExecPASS(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase == Phase::Start) {
    if (s.CurrentCommand.Text.empty()) {
      std::string password;
      if (PromptPassword(s.HostName, password) || PasswordFromNetrc(s, password)) {
        s.CurrentCommand.Text = password;
      } else {
        // No password (a cancelled prompt, no usable netrc entry): the run
        // is cancelled, and no empty password goes to the server meanwhile.
        s.IdleSeconds = 0;
        PanelSetText(kFieldCommand, kPass.status);
        s.CurrentState.WaitingForResponseCode = 1;
        Loop().Post(UserCancel);
        return 1;
      }
    }
    std::string request = "PASS " + s.CurrentCommand.Text + "\r\n";
    return Start(s, kPass, request, "PASS xxxxxxxx\r\n");
  }
  if (phase == Phase::Network) return OnEvent(s, kPass, kPass.expected, msg, event);
  return 1;
}

// The account text is a password on many servers: masked like PASS.
int ExecACCT(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase == Phase::Start) {
    std::string request = "ACCT " + s.CurrentCommand.Text + "\r\n";
    return Start(s, kAcct, request, "ACCT xxxxxxxx\r\n");
  }
  if (phase == Phase::Network) return OnEvent(s, kAcct, kAcct.expected, msg, event);
  return 1;
}

int ExecQUIT(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase == Phase::Start) {
    const std::string request = "QUIT\r\n";
    s.IdleSeconds = 0;
    PanelSetText(kFieldCommand, kQuit.status);
    DebugLine(s, request);
    if (s.PASVMode == 1) s.Socket.Data.Close();
    if (!DebugPrompt(s, request)) return 0;
    if (!SendRequest(s, request, kQuit.send_fail)) return 0;
    s.CurrentState.WaitingForResponseCode = 1;
    return 1;
  }
  if (phase == Phase::Network) return OnEvent(s, kQuit, kQuit.expected, msg, event);
  return 1;
}

int ExecUDEF(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase == Phase::Start) {
    std::string& arg = s.CurrentCommand.Text;
    size_t blank = arg.rfind(' ');
    if (blank == std::string::npos || arg.size() - blank - 1 < 3) {
      s.ErrorText =
          "UDEF needs the request and the expected reply code after its last blank, as in "
          "UDEF SITE UMASK 022 200\r\n";
      return 0;
    }
    std::string code = arg.substr(blank + 1, 3);
    g_udef_expected[0] = code[0];
    g_udef_expected[1] = code[1];
    g_udef_expected[2] = code[2];
    g_udef_expected[3] = ' ';
    arg.resize(blank);
    arg += "\r\n";
    // "UDEF PASS x 230" sends a password: it is masked like PASS's.
    return Start(s, kUdef, arg, MaskedRequest(arg));
  }
  if (phase == Phase::Network) return OnEvent(s, kUdef, g_udef_expected, msg, event);
  return 1;
}

}  // namespace vanto
