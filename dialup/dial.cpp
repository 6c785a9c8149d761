// DIAL and DIAL -hangup. Every call to the remote access service blocks the
// run until it has succeeded or failed (each call has its own bound), so the
// command is finished when its start returns.
#include "dialup/dial.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "dialup/ras.h"
#include "platform/ini.h"
#include "platform/terminal.h"
#include "core/settings.h"
#include "core/steps.h"

namespace vanto {
namespace {

// The pause after a dial, between attempts and after a hang-up.
constexpr auto kSettlePause = std::chrono::milliseconds(3000);
// How long nmcli may wait for NetworkManager when "DialWait" is not set
// (nmcli's own default for bringing a connection up).
constexpr int kDefaultDialWait = 90;


void Pause() { std::this_thread::sleep_for(kSettlePause); }

// The active connections; on failure a message box with the service's text
// and false.
bool ListConnections(const ras::Service& ras, std::vector<std::string>& names) {
  ras::Outcome o = ras.ListActive(names);
  if (!o.ok)
    ShowMessage(o.message.empty() ? "Undefined RasEnumEntries Error." : o.message, "VANTO Error");
  return o.ok;
}

// 1 when an active connection's name contains `name` (case-sensitive),
// 0 otherwise or when the connections cannot be listed.
int AreWeConnected(const ras::Service& ras, const std::string& name) {
  std::vector<std::string> names;
  if (!ListConnections(ras, names)) return 0;
  for (const std::string& n : names) {
    if (n.find(name) != std::string::npos) return 1;
  }
  return 0;
}

int HangUpForm(Session& s, const ras::Service& ras) {
  PanelSetText(kFieldCommand, "Close Dial Up Session");
  Trace(s, "DIAL -hangup detected\r\n");
  s.Dial.AttemptsLeft = -1;
  const std::string name = HangUpName(s.CurrentCommand.Text);
  Trace(s, "Connection=" + name + "\r\n");
  if (name.empty()) {
    // An empty name is part of every name: it would hang up every connection.
    return CommandFailed(s, "DIAL -hangup needs the name of a connection before \"-hangup\"\r\n");
  }
  std::vector<std::string> names;
  bool failed = false;
  if (ListConnections(ras, names)) {
    for (const std::string& n : names) {
      Trace(s, "lprasconn[ndx]=" + n + "\r\n");
      if (n.find(name) == std::string::npos || s.Dial.PreExisting != 0) continue;
      ras::Outcome o = ras.HangUp(n);
      if (o.ok) {
        Trace(s, "RasHangUp() Success\r\n");
        s.Dial.PreExisting = 0;
      } else {
        Trace(s, "RasHangUp() Error\r\n");
        LogWrite(s, "Dial Up Session " + n + " not closed: " + o.message + "\r\n");
        s.Failed = 1;
        failed = true;
      }
      break;
    }
    if (!names.empty()) Pause();
  }
  CommandDone(s);
  if (failed) {
    // The run has failed: it ends here, rather than waiting for a next
    // command that a failed run never starts.
    return CommandFailed(s, "Unable to Hang Up in ExecDIAL()\r\n");
  }
  return 1;
}

}  // namespace

bool SplitDialArgument(const std::string& arg, DialFields& out, std::string& why) {
  out = DialFields{};
  std::string* fields[3] = {&out.entry, &out.user, &out.password};
  size_t i = 0;
  // Moves past a separating comma and the one blank after it; false when it
  // separates a fourth field.
  auto separator = [&](int k) {
    ++i;
    if (i < arg.size() && arg[i] == ' ') ++i;
    if (k == 2) {
      why = "DIAL takes at most three fields: entry, user name and password\r\n";
      return false;
    }
    return true;
  };
  for (int k = 0; k < 3 && i < arg.size(); ++k) {
    std::string& field = *fields[k];
    if (arg[i] == '"') {
      size_t close = arg.find('"', i + 1);
      if (close == std::string::npos) {
        why = "DIAL: a double quote is not closed\r\n";
        return false;
      }
      field = arg.substr(i + 1, close - i - 1);
      i = close + 1;
      if (i >= arg.size()) break;
      if (arg[i] != ',') {
        why = "DIAL: a closing double quote must be followed by a comma\r\n";
        return false;
      }
      if (!separator(k)) return false;
    } else {
      size_t comma = arg.find(',', i);
      if (comma == std::string::npos) {
        field = arg.substr(i);
        i = arg.size();
        break;
      }
      field = arg.substr(i, comma - i);
      i = comma;
      if (!separator(k)) return false;
    }
  }
  if (out.entry.empty()) {
    why = "DIAL needs the name of a phone-book entry\r\n";
    return false;
  }
  return true;
}

std::string HangUpName(const std::string& arg) {
  // The "-hangup" word: the last one standing on its own (a blank or the
  // start before it, a blank or the end after it), else the first "-hangup"
  // anywhere. A '-' inside the name ("office-vpn") belongs to the name.
  static const std::string kWord = "-hangup";
  size_t at = std::string::npos;
  for (size_t p = arg.find(kWord); p != std::string::npos; p = arg.find(kWord, p + 1)) {
    const size_t end = p + kWord.size();
    if ((p == 0 || arg[p - 1] == ' ' || arg[p - 1] == '\t') &&
        (end == arg.size() || arg[end] == ' ' || arg[end] == '\t'))
      at = p;
  }
  if (at == std::string::npos) at = arg.find(kWord);
  std::string name = arg.substr(0, at);
  const size_t first = name.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return name;
}

int ExecDIAL(Session& s, Phase phase, SocketMsg, int) {
  if (phase != Phase::Start) return 1;
  DialStateRec& d = s.Dial;
  // One attempt at least; a lower setting means one attempt, as it always has.
  int retry = IniGetInt("Settings", "DialRetry", 3, s.ScriptSettingsPath);
  if (retry < 1) retry = 1;
  int wait = SettingInt(s, "DialWait", kDefaultDialWait);
  if (wait < 1) wait = kDefaultDialWait;
  for (;;) {
    if (d.AttemptsLeft == -1)
      d.AttemptsLeft = retry - 2;
    else
      --d.AttemptsLeft;

    ras::Service ras;
    if (!ras.Load()) {
      s.Failed = 1;
      ShowMessage("Error Loading RASAPI32.DLL", "VANTO Error");
      s.ErrorText = "Error Loading RASAPI32 Functions";
      d.AttemptsLeft = -1;
      return 0;
    }
    ras.SetWaitSeconds(wait);

    if (s.CurrentCommand.Text.find("-hangup") != std::string::npos) return HangUpForm(s, ras);

    Trace(s, "DIAL NO -hangup detected\r\n");
    PanelSetText(kFieldCommand, "Establish Dial Up Session");
    DialFields f;
    std::string why;
    if (!SplitDialArgument(s.CurrentCommand.Text, f, why)) {
      s.ErrorText = why;
      d.AttemptsLeft = -1;
      return 0;
    }

    if (AreWeConnected(ras, f.entry) == 1) {
      Trace(s, "AreWeConnected() TRUE\r\n");
      d.AttemptsLeft = -1;
      d.PreExisting = 1;
      CommandDone(s);
      return 1;
    }

    d.PreExisting = 0;
    ras::Outcome up = ras.Dial(f.entry, f.user, f.password);
    if (up.ok) {
      d.AttemptsLeft = -1;
      Pause();
      s.IdleSeconds = 0;
      CommandDone(s);
      return 1;
    }
    // Why the attempt failed is worth keeping for an unattended run.
    LogWrite(s, "Dial Up Session " + f.entry + " not established: " + up.message + "\r\n");
    // A half-made connection is taken down again before the next attempt.
    ras.HangUp(f.entry);
    if (d.AttemptsLeft >= 0) Pause();
    s.IdleSeconds = 0;
    if (d.AttemptsLeft < 0) {
      s.ErrorText = "Unable to Connect in ExecDIAL()\r\n";
      d.AttemptsLeft = -1;
      return 0;
    }
  }
}

}  // namespace vanto
