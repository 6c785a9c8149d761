#include "script/sequencer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/log.h"
#include "app/startup.h"
#include "platform/event_loop.h"
#include "platform/ini.h"
#include "platform/terminal.h"
#include "script/commands.h"
#include "script/parser.h"

namespace vanto {
namespace {

// Commands whose routines are not part of this version yet.
int NotAvailable(Session& s, int phase, int, int) {
  if (phase != kPhaseStart) return 1;
  static const char* const kNames[] = {
      "NONE", "CONN", "TYPE", "PASS", "PORT", "USER", "NLST", "QUIT", "RDIR", "MDIR", "CHWD",
      "LIST", "EXEC", "STOR", "RETR", "MPUT", "MGET", "KILL", "DELL", "DELR", "WTIL", "?",
      "ACCT", "SMNT", "?",    "?",    "UDEF", "WFOR", "DIAL", "GOTO", "PASV", "WGET"};
  int id = s.CurrentCommand.Id;
  const char* name = (id >= 0 && id <= 31) ? kNames[id] : "?";
  s.ErrorText = Format("%s is not available yet in this version of VANTO\r\n", name);
  return 0;
}

// The end of the run: CANCELMSG, without finishing the command, so that no
// further step is asked for.
int ExecNONE(Session&, int phase, int, int) {
  if (phase == kPhaseStart) Loop().Post(WM_COMMAND, CANCELMSG, 0);
  return 1;
}

}  // namespace

CommandRoutine RoutineFor(int id) {
  switch (id) {
    case kCmdNONE: return ExecNONE;
    case kCmdCONN: return ExecCONN;
    case kCmdTYPE: return ExecTYPE;
    case kCmdPASS: return ExecPASS;
    case kCmdPORT: return ExecPORT;
    case kCmdUSER: return ExecUSER;
    case kCmdNLST: return NotAvailable;
    case kCmdQUIT: return ExecQUIT;
    case kCmdRDIR: return ExecRDIR;
    case kCmdMDIR: return ExecMDIR;
    case kCmdCHWD: return ExecCHWD;
    case kCmdLIST: return ExecLIST;
    case kCmdEXEC: return ExecEXEC;
    case kCmdSTOR: return ExecSTOR;
    case kCmdRETR: return ExecRETR;
    case kCmdMPUT: return NotAvailable;
    case kCmdMGET: return NotAvailable;
    case kCmdKILL: return ExecKILL;
    case kCmdDELL: return NotAvailable;
    case kCmdDELR: return NotAvailable;
    case kCmdWTIL: return ExecWTIL;
    case kCmdACCT: return ExecACCT;
    case kCmdSMNT: return ExecSMNT;
    case kCmdUDEF: return ExecUDEF;
    case kCmdWFOR: return ExecWFOR;
    case kCmdDIAL: return NotAvailable;
    case kCmdGOTO: return ExecGOTO;
    case kCmdPASV: return ExecPASV;
    case kCmdWGET: return NotAvailable;
    default: return nullptr;
  }
}

int CheckPreReq(int id, Session& s) {
  s.IdleSeconds = 0;
  const ProtocolState& st = s.CurrentState;
  switch (id) {
    case kCmdNONE: case kCmdCONN: case kCmdEXEC: case kCmdKILL: case kCmdDELL:
    case kCmdWTIL: case kCmdWFOR: case kCmdDIAL: case kCmdGOTO: case kCmdWGET:
      return 1;
    case kCmdUSER: case kCmdQUIT:
      return st.Connected == 1 ? 1 : 0;
    case kCmdPASS:
      return (st.Connected == 1 && st.UserAccepted == 1) ? 1 : 0;
    case kCmdTYPE: case kCmdPORT: case kCmdNLST: case kCmdRDIR: case kCmdMDIR: case kCmdCHWD:
    case kCmdLIST: case kCmdSTOR: case kCmdRETR: case kCmdMPUT: case kCmdMGET: case kCmdDELR:
    case kCmdACCT: case kCmdSMNT: case kCmdUDEF: case kCmdPASV:
      return (st.Connected == 1 && st.UserAccepted == 1 && st.LoggedIn == 1) ? 1 : 0;
    default:
      return 0;
  }
}

int DispatchCommand(int id, Session& s, int phase, int msg, int event) {
  s.IdleSeconds = 0;
  CommandRoutine routine = RoutineFor(id);
  if (routine == nullptr) return 0;
  return routine(s, phase, msg, event) == 1 ? 1 : 0;
}

bool CreateRunMarker(Session& s) {
  std::string path = s.ScriptSettingsPath + ".lock";
  File f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!f.valid() || ::flock(f.fd(), LOCK_SH) != 0) return false;
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(f.fd(), 0) == 0) f.Write(pid);
  s.RunMarker = std::move(f);
  s.Atom = 1;
  return true;
}

bool RemoveRunMarker(Session& s) {
  if (s.Atom == 0) return true;  // never created: nothing to remove
  std::string path = s.ScriptSettingsPath + ".lock";
  bool ok = true;
  // The last run of the script to end removes the marker.
  if (::flock(s.RunMarker.fd(), LOCK_EX | LOCK_NB) == 0) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) ok = false;
  }
  s.RunMarker.Close();
  s.Atom = 0;
  return ok;
}

int ProcessCommandProc(Session& s) {
  s.IdleSeconds = 0;
  if (s.CommandCount == 0) {
    if (!Loop().SetTimer(kTimeoutTimer, 5000)) {
      s.ErrorText = "Failed to create Timer in ProcessCommandProc()";
      return 0;
    }
    if (StartWinsock(s) != 1) return 0;
    IniWriteString("STATUS", "ExitCode", "", s.ScriptSettingsPath);
    if (!CreateRunMarker(s)) {
      s.ErrorText = "Failed to Create Global Atom";
      return 0;
    }
    if (!LoadScript(s)) {
      s.ErrorText = "Error Reading Script";
      return 0;
    }
    Trace(s, "GlobalAddAtom\r\n");
    DebugLine(s, "Global Atom " + s.ScriptSettingsPath + " Added\r\n");
    s.CurrentState.TransferInProgress = 0;
    s.CurrentState.WaitingForResponseCode = 0;
    return 1;
  }
  for (int field : {kFieldBar, kFieldRate, kFieldRemaining, kFieldSource, kFieldDest, kFieldLabel,
                    kFieldBytes, kFieldPercent})
    PanelSetText(field, "");
  int id = ParseNextCommand(s);
  if (s.NulLineNumber != 0) {
    s.ErrorText = Format("Script line %llu holds a NUL byte and is not run\r\n",
                         static_cast<unsigned long long>(s.NulLineNumber));
    return 0;
  }
  if (CheckPreReq(id, s) != 1) {
    s.ErrorText = "CheckPreReq() FALSE";
    return 0;
  }
  if (s.DebugEx == 1) LogBoth(s, Format("Command=%d\r\n", id));
  return DispatchCommand(id, s, kPhaseStart, 0, 0) == 1 ? 1 : 0;
}

}  // namespace vanto
