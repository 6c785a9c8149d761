#include "app/runend.h"

#include "core/log.h"
#include "core/settings.h"
#include "ftp/connect.h"
#include "platform/event_loop.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "script/sequencer.h"
#include "transfer/progress.h"

namespace vanto {

void ExitProcedure(Session& s) {
  KillRunTimer(s, kTimeoutTimer);
  if (s.LookupHandle != 0) CancelHostLookup(s);
  s.Socket.Control.Close();
  s.Socket.Data.Close();
  s.Socket.Listen.Close();
  // The temporary script goes whatever else fails below: it holds commands
  // that no later run may carry out.
  s.TempScriptFile.Close();
  if (!s.TempScriptPath.empty()) RemoveFile(s.TempScriptPath);
  // So does the part file of a download that did not end well: its target
  // stays as it was.
  DiscardDownload(s);

  if (!RemoveRunMarker(s)) {
    s.ErrorText = "Failed to Delete Global Atom";
    return;
  }
  DebugLine(s, "Global Atom " + s.ScriptSettingsPath + " Removed\r\n");
  Trace(s, "GlobalDeleteAtom\r\n");
  LogHeader(s, "Ending");

  s.LocalFile.Close();
  s.DataPhase.ListingFile.Close();
  s.LogFile.Close();
  s.ErrorLogFile.Close();

  if (s.Aborted == 1) s.Failed = 1;
  const char* key = s.Failed == 1 ? "OnFailExec" : "OnSuccessExec";
  const char* outcome = s.Failed == 1 ? "Failure" : "Success";
  std::string why;
  if (!IniWriteString("STATUS", "ExitCode", outcome, s.ScriptSettingsPath, &why)) {
    // Whoever reads the outcome back would find an old one or none: say so
    // (the exit status still carries the outcome).
    ShowMessage(Format("Can not write ExitCode=%s to %s (%s)", outcome,
                       s.ScriptSettingsPath.c_str(), why.c_str()),
                "VANTO Error");
  }
  std::string cmdline = SettingText(s, key);
  if (cmdline.empty()) return;
  s.CurrentCommand.Text = cmdline;
  ShowMode mode = TakeShowSwitch(s.CurrentCommand.Text);
  s.IdleSeconds = 0;
  StartProgram(s.CurrentCommand.Text, mode);
}

}  // namespace vanto
