#include "script/sequencer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "ftp/connect.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/ini.h"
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

int DispatchCommand(int id, Session& s, Phase phase, Msg msg, int event) {
  s.IdleSeconds = 0;
  CommandRoutine routine = Command(id).routine;
  if (routine == nullptr) return 0;
  return routine(s, phase, msg, event) == 1 ? 1 : 0;
}

namespace {

// How long a run waits for a marker that someone holds exclusively. Runs of
// a script share the marker; only the last run to end takes it exclusively,
// for the moment of removing it, so a longer hold is a stranger's.
constexpr auto kMarkerWait = std::chrono::seconds(5);

bool Absent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

bool CreateRunMarker(Session& s, std::string* why, bool exclusive) {
  if (s.Atom == 1) return true;  // claimed at start-up ("SingleRun")
  auto fail = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  const std::string beside = s.ScriptSettingsPath + ".lock";
  std::string path = beside;
  const auto give_up = std::chrono::steady_clock::now() + kMarkerWait;
  for (;;) {
    File f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!f.valid()) {
      int err = errno;
      if (path == beside && (err == EACCES || err == EPERM || err == EROFS) && Absent(path)) {
        // The script's directory takes no new files.
        std::string reason;
        std::string dir = PrivateRuntimeDir(&reason);
        if (dir.empty()) return fail(OpenFailureText(path, err) + "; " + reason);
        path = dir + "/" + RuntimeFileName(s.ScriptSettingsPath, ".lock");
        continue;
      }
      return fail(OpenFailureText(path, err));
    }
    struct stat st;
    if (::fstat(f.fd(), &st) != 0) return fail(OpenFailureText(path, errno));
    if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file; not used");
    if (st.st_nlink > 1) return fail(OpenFailureText(path, EMLINK));
    if (::flock(f.fd(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return fail(OpenFailureText(path, errno));
      // "SingleRun": another run of the script holds the marker; this one
      // does not wait.
      if (exclusive) return fail("another run of this script is under way (" + path + ")");
      if (std::chrono::steady_clock::now() >= give_up)
        return fail(path + " is locked by another process; gave up after " +
                    std::to_string(kMarkerWait.count()) + " seconds");
      ::usleep(50 * 1000);
      continue;
    }
    // The last run of the script may have removed the file between our open
    // and our lock: then take the marker anew.
    struct stat now;
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      if (std::chrono::steady_clock::now() >= give_up)
        return fail(path + " keeps being replaced; gave up");
      continue;
    }
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(f.fd(), 0600);
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(f.fd(), 0) == 0) f.Write(pid);
    s.RunMarker = std::move(f);
    s.RunMarkerPath = path;
    s.Atom = 1;
    return true;
  }
}

bool RemoveRunMarker(Session& s) {
  if (s.Atom == 0) return true;  // never created: nothing to remove
  bool ok = true;
  // The last run of the script to end removes the marker.
  if (::flock(s.RunMarker.fd(), LOCK_EX | LOCK_NB) == 0) {
    if (::unlink(s.RunMarkerPath.c_str()) != 0 && errno != ENOENT) ok = false;
  }
  s.RunMarker.Close();
  s.Atom = 0;
  return ok;
}

int ProcessCommandProc(Session& s) {
  s.IdleSeconds = 0;
  if (s.CommandCount == 0) {
    if (!Loop().SetTimer(kTimeoutTimer, kTimeoutTickMs)) {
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
  return DispatchCommand(id, s, Phase::Start, Msg::None, 0) == 1 ? 1 : 0;
}

}  // namespace vanto
