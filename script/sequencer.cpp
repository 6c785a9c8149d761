#include "script/sequencer.h"

#include <cstdint>
#include <string>
#include <utility>

#include "core/log.h"
#include "ftp/connect.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/marker.h"
#include "platform/terminal.h"
#include "script/check.h"
#include "script/command_table.h"
#include "script/commands.h"
#include "script/parser.h"

namespace vanto {
int CheckPreReq(int id, Session& s) {
  s.IdleSeconds = 0;
  const ProtocolState& st = s.CurrentState;
  const CommandInfo& c = Command(id);
  if (c.routine == nullptr) return 0;
  return NeedsMet(c.needs, st.Connected == 1, st.UserAccepted == 1, st.LoggedIn == 1) ? 1 : 0;
}

int DispatchCommand(int id, Session& s, Phase phase, SocketMsg msg, int event) {
  s.IdleSeconds = 0;
  CommandRoutine routine = Command(id).routine;
  if (routine == nullptr) return 0;
  return routine(s, phase, msg, event) == 1 ? 1 : 0;
}

bool CreateRunMarker(Session& s, std::string* why, bool exclusive) {
  if (s.Atom == 1) return true;  // claimed at start-up ("SingleRun")
  HeldMarker held = TakeRunMarker(s.ScriptSettingsPath, exclusive, why);
  if (!held.file.valid()) return false;
  s.RunMarker = std::move(held.file);
  s.RunMarkerPath = std::move(held.path);
  s.Atom = 1;
  return true;
}

bool RemoveRunMarker(Session& s) {
  if (s.Atom == 0) return true;  // never created: nothing to remove
  const bool ok = ReleaseRunMarker(s.RunMarker, s.RunMarkerPath);
  s.Atom = 0;
  return ok;
}

int ProcessCommandProc(Session& s) {
  s.IdleSeconds = 0;
  if (s.CommandCount == 0) {
    if (!SetRunTimer(s, kTimeoutTimer, kTimeoutTickMs)) {
      return CommandFailed(s, "Failed to create Timer in ProcessCommandProc()");
    }
    // A fault found at start-up (a link standing at a log's name) ends the
    // run before anything is written.
    if (!s.StartupError.empty()) {
      return CommandFailed(s, s.StartupError);
    }
    if (StartWinsock(s) != 1) return 0;
    // Without an emptied outcome a failing run would leave the previous
    // run's outcome standing: such a run must not go on. The marker is still
    // tried, so that both faults of an unusable directory are told.
    std::string why, fault;
    if (!IniWriteString("STATUS", "ExitCode", "", s.ScriptSettingsPath, &why))
      fault = "Can not empty ExitCode in " + s.ScriptSettingsPath + " (" + why +
              "); the run's outcome can not be recorded\r\n";
    if (!CreateRunMarker(s, &why)) fault += "Failed to Create Global Atom: " + why + "\r\n";
    if (!fault.empty()) {
      return CommandFailed(s, fault);
    }
    if (!LoadScript(s)) {
      return Fail(s, FailKind::kScriptRead, "Error Reading Script");
    }
    // "StrictScript": the slips that would end the run with Success end it
    // now, with Failure, before anything is sent.
    if (s.StrictScript == 1) {
      if (std::string slips = StrictScriptSlips(s); !slips.empty()) return CommandFailed(s, slips);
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
  const uint64_t line_from = s.ScriptPos;
  const bool script_line = s.TempScriptActive == 0;
  int id = ParseNextCommand(s);
  if (id == kCmdNONE && script_line) NoteScriptEnd(s, line_from);
  if (s.NulLineNumber != 0) {
    s.ErrorText = Format("Script line %llu holds a NUL byte and is not run\r\n",
                         static_cast<unsigned long long>(s.NulLineNumber));
    return 0;
  }
  if (CheckPreReq(id, s) != 1) {
    return Fail(s, FailKind::kPrerequisite, "CheckPreReq() FALSE");
  }
  if (s.DebugEx == 1) LogBoth(s, Format("Command=%d\r\n", id));
  return DispatchCommand(id, s, Phase::Start, NoSocket, 0) == 1 ? 1 : 0;
}

}  // namespace vanto
