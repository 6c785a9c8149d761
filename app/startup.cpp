#include "app/startup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "script/check.h"
#include "script/command_table.h"
#include "script/sequencer.h"

namespace vanto {
namespace {

constexpr const char* kUsageBeforeCommands =
    "Usage: vanto [OPTION]... [--] SCRIPT\n"
    "Runs the FTP script SCRIPT, one command per line, unattended.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "  -v, --verbose  turn the Debug trace on for this run and copy it to stderr\n"
    "      --check    read SCRIPT as a run would, list the commands that would run\n"
    "                 and report the slips in it; nothing is sent or written.\n"
    "                 Exit status 0: nothing to report, 1: findings, 2: unreadable\n"
    "  --             end of the options (for a script whose name starts with '-')\n"
    "\n"
    "Files: beside the script, a log (.log), an error log (.err) and the script's\n"
    "settings file (the script path with its extension replaced by .ini), which\n"
    "receives the outcome, ExitCode=Success or Failure in section [STATUS].\n"
    "Program settings come from vanto.ini in the script's directory; in section\n"
    "[Settings] of both files the script's own file wins. Exit status: 0 Success,\n"
    "1 Failure, 2 nothing ran.\n"
    "\n"
    "Script commands (one a line; the word is not case-sensitive; a line holding\n"
    "';' is a remark as a whole; two empty lines in a row end the script):\n";

// What follows the commands' lines in the usage text.
constexpr const char* kUsageAfterCommands =
    "Local paths are POSIX (/data/x) or drive-letter (C:\\in\\x, mapped through\n"
    "section [Drives] of vanto.ini: C=/srv/jobs; an unmapped drive maps to /).\n"
    "\n";

// What follows the settings table (core/settings.cpp) in the usage text.
constexpr const char* kUsageAfterSettings =
    "Section [Drives] of vanto.ini maps drive letters: C=/srv/jobs.\n"
    "Environment: VANTO_ZEROCOPY=0 receives image-type files through the\n"
    "program instead of splice.\n";

// The usage text: the commands' lines come from the command table.
const std::string& Usage() {
  static const std::string text = [] {
    std::string u = kUsageBeforeCommands;
    for (const CommandInfo& c : Commands()) u += c.help;
    return u + kUsageAfterCommands + SettingsUsage() + kUsageAfterSettings;
  }();
  return text;
}

// Where the extension of a script name starts: its file name's last '.'
// (npos when the file name has none). The extension is whatever follows it,
// of any length ("daily.txt", "backup.sh", "a.b").
size_t ExtensionDot(const std::string& name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return std::string::npos;
  return dot;
}

// The name without its extension: "/jobs/daily.txt" gives "/jobs/daily", and
// "/jobs/daily" stays as it is rather than turning into "/jobs".
std::string WithoutExtension(const std::string& name) {
  size_t dot = ExtensionDot(name);
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool HasThreeCharExtension(const std::string& name) {
  size_t dot = ExtensionDot(name);
  return dot != std::string::npos && name.size() - dot - 1 == 3;
}

// The base name of a relative script name: up to its first '.', at most 8
// characters. Leading "./" and "../" parts are kept whole, so that
// "./daily.txt" still logs to "./daily.log".
std::string BaseName(const std::string& name) {
  size_t start = 0;
  for (;;) {
    if (name.compare(start, 2, "./") == 0)
      start += 2;
    else if (name.compare(start, 3, "../") == 0)
      start += 3;
    else
      break;
  }
  size_t dot = name.find('.', start);
  size_t len = (dot == std::string::npos ? name.size() : dot) - start;
  if (len > 8) len = 8;
  return name.substr(0, start + len);
}


// Opens one of the run's output files by the append rule. The log and the
// error log stand at fixed names, often in a shared directory: they are
// opened without following a symbolic link, and a link (or a hard link to
// another file) standing there ends the run at its initialisation
// (StartupError) instead of being written through.
File OpenOutput(Session& s, const std::string& path, bool append, const char* append_fail,
                const char* create_fail, bool no_follow = false) {
  auto refused = [&](int err) {
    if (!no_follow || !((err == ELOOP && IsSymbolicLink(path)) || err == EMLINK)) return false;
    if (s.StartupError.empty()) s.StartupError = OpenFailureText(path, err) + "\r\n";
    return true;
  };
  File f;
  if (append) {
    f = no_follow ? File::OpenReadWriteNoFollow(path) : File::OpenReadWrite(path);
    if (f.valid()) {
      f.Seek(0, SEEK_END);
      return f;
    }
    if (refused(errno)) return f;
    f = no_follow ? File::CreateNoFollow(path) : File::Create(path);
    if (!f.valid() && !refused(errno)) {
      s.Failed = 1;
      ShowMessage(append_fail, "VANTO Error");
    }
    return f;
  }
  f = no_follow ? File::CreateNoFollow(path) : File::Create(path);
  if (!f.valid() && !refused(errno)) {
    s.Failed = 1;
    ShowMessage(create_fail, "VANTO Error");
  }
  return f;
}

void EditTemplate(const Session& s) {
  const char* editor = getenv("VISUAL");
  if (editor == nullptr || *editor == 0) editor = getenv("EDITOR");
  if (editor == nullptr || *editor == 0) editor = "vi";
  std::vector<std::string> argv = SplitCommandLine(editor);
  argv.push_back(s.ScriptSettingsPath);
  RunAndWait(argv);
}

}  // namespace

bool DerivePaths(Session& s) {
  const std::string& name = s.ScriptName;
  if (name.empty()) return false;

  if (name[0] == '/') {
    s.ScriptPath = name;
    size_t slash = name.rfind('/');
    s.SettingsPath = name.substr(0, slash + 1) + "vanto.ini";
    std::string stem = WithoutExtension(name);
    s.LogPath = stem + ".log";
    s.ErrorLogPath = stem + ".err";
    s.TempScriptPath = stem + ".tm2";
  } else {
    std::vector<char> cwd(PATH_MAX + 1);
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return false;
    std::string dir = cwd.data();
    if (dir != "/") dir += '/';
    std::string compact;
    for (char c : name)
      if (c != ' ') compact += c;
    s.ScriptPath = dir + compact;
    s.SettingsPath = dir + "vanto.ini";
    // A three-letter extension ("daily.txt") takes the short base name; any
    // other name keeps its files beside it under the name without extension.
    std::string base = dir + (HasThreeCharExtension(name) ? BaseName(name) : WithoutExtension(name));
    s.LogPath = base + ".log";
    s.ErrorLogPath = base + ".err";
    s.TempScriptPath = base + ".tm2";
  }
  s.ScriptSettingsPath = WithoutExtension(s.ScriptPath) + ".ini";
  return true;
}

namespace {

// The settings read once at start-up into the run's record.
struct NumericSetting {
  const char* key;
  int def;
  int Session::*field;
};
const NumericSetting kSettings[] = {
    {"Silent", 0, &Session::Silent},
    {"Debug", 0, &Session::Debug},
    {"DebugEx", 0, &Session::DebugEx},
    {"DebugMessages", 0, &Session::DebugMessages},
    {"StrictScript", 0, &Session::StrictScript},
    {"TimeOut", 60, &Session::TimeOut},
    {"PASVMode", 0, &Session::PASVMode},
    {"EPSVMode", 0, &Session::EPSVMode},
    {"550DeleteOverRide", 0, &Session::DeleteOverRide550},
    {"DeleteOverRide", 0, &Session::DeleteOverRide},
    {"DELR550OverRide", 0, &Session::DELR550OverRide},
    {"DirCmdCanDoNothing", 0, &Session::DirCmdCanDoNothing},
    {"HTTPNoOverWrite", 0, &Session::HTTPNoOverWrite},
    {"NoStoreFileError", 0, &Session::NoStoreFileError},
    {"RetrInPlace", 0, &Session::RetrInPlace},
    {"Resume", 0, &Session::Resume},
    {"StoreTempName", 0, &Session::StoreTempName},
    {"CreateLocalDirs", 0, &Session::CreateLocalDirs},
    {"PORTAnyPeer", 0, &Session::PORTAnyPeer},
    {"DeleteAfterGet", 0, &Session::DeleteAfterGet},
    {"Parallel", 1, &Session::Parallel},
};

}  // namespace

int LoadSettings(Session& s) {
  if (!DerivePaths(s)) return 0;

  if (IniGetInt("Settings", "Template", 0, s.ScriptSettingsPath) == 1) {
    if (AskYesNo("This script is a template.\r\nTemplates can not be ran until required values "
                 "have been filled in.\r\nWould you like to edit it?",
                 "VANTO Template"))
      EditTemplate(s);
    s.Aborted = 1;
    return 1;
  }

  // "SingleRun": the run takes the script's marker for itself before it
  // touches any file of the script, or ends at once when another run has it.
  if (SettingInt(s, "SingleRun", 0) == 1) {
    std::string why;
    if (!CreateRunMarker(s, &why, true)) {
      std::fprintf(stderr, "vanto: %s: %s; SingleRun=1 ends this run.\n",
                   MakeVisible(s.ScriptName, Visible::kField).c_str(),
                   MakeVisible(why, Visible::kField).c_str());
      return 2;
    }
  }

  if (std::string v = SettingText(s, "LogFile"); !v.empty()) s.LogPath = MapLocalPath(v, s.SettingsPath);
  if (std::string v = SettingText(s, "ErrorLogFile"); !v.empty())
    s.ErrorLogPath = MapLocalPath(v, s.SettingsPath);

  s.LogFile = OpenOutput(s, s.LogPath, FlagSetting(s, "AppendLogFile"),
                         "Can not open or create log file.", "Can not create log file.", true);

  s.StatFileOpen = 0;
  std::string stat = SettingText(s, "StatFile");
  if (!stat.empty()) {
    s.StatFileOpen = 1;
    s.StatFile = OpenOutput(s, MapLocalPath(stat, s.SettingsPath), FlagSetting(s, "AppendStatFile"),
                            "Can not open or create stat file.", "Can not create stat file.");
  }

  s.ErrorLogFile = OpenOutput(s, s.ErrorLogPath, FlagSetting(s, "AppendErrorLogFile"),
                              "Can not open or create error log file.", "Can not create log file.",
                              true);
  // The temporary script is made later, at the same kind of fixed name; a
  // link standing there now is refused as for the logs.
  if (s.StartupError.empty() && IsSymbolicLink(s.TempScriptPath))
    s.StartupError = OpenFailureText(s.TempScriptPath, ELOOP) + "\r\n";

  for (const auto& k : kSettings) s.*k.field = SettingInt(s, k.key, k.def);
  s.Parallel = std::clamp(s.Parallel, 1, kMaxParallel);
  s.Retry.Limit = SettingInt(s, "Retries", 0);
  s.Retry.WaitSeconds = SettingInt(s, "RetryWait", 10);
  s.Tls.Mode = SettingInt(s, "FTPS", 0);
  s.Tls.Verify = SettingInt(s, "FTPSVerify", 1);
  s.Tls.ProtectData = SettingInt(s, "FTPSProtectData", 1);
  s.Tls.CAFile = SettingText(s, "FTPSCAFile");

  LogHeader(s, "Starting");
  s.IdleSeconds = 0;
  return 1;
}

void CopyRunSettings(const Session& from, Session& to) {
  to.ScriptName = from.ScriptName;
  to.ScriptPath = from.ScriptPath;
  to.ScriptSettingsPath = from.ScriptSettingsPath;
  to.SettingsPath = from.SettingsPath;
  to.LogPath = from.LogPath;
  to.ErrorLogPath = from.ErrorLogPath;
  for (const auto& k : kSettings) to.*k.field = from.*k.field;
  to.Retry.Limit = from.Retry.Limit;
  to.Retry.WaitSeconds = from.Retry.WaitSeconds;
  to.Tls.Mode = from.Tls.Mode;
  to.Tls.Verify = from.Tls.Verify;
  to.Tls.ProtectData = from.Tls.ProtectData;
  to.Tls.CAFile = from.Tls.CAFile;
  to.VerboseTrace = from.VerboseTrace;
}

int VantoMain(int argc, char** argv) {
  // Before any password is read (from the script, netrc or the terminal).
  KeepMemoryPrivate();
  bool check = false;
  bool verbose = false;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string word = argv[first];
    if (word.empty() || word[0] != '-') break;
    if (word == "--") {
      ++first;
      break;
    }
    if (word == "-h" || word == "--help") {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    }
    if (word == "-V" || word == "--version") {
      std::printf("VANTO v%s\n", kVersion);
      return 0;
    }
    if (word == "-v" || word == "--verbose") {
      verbose = true;
    } else if (word == "--check") {
      check = true;
    } else {
      std::fprintf(stderr, "vanto: unknown option '%s'\n\n",
                   MakeVisible(word, Visible::kField).c_str());
      std::fputs(Usage().c_str(), stderr);
      return 2;
    }
  }

  // The run's record lives as long as the run: it is gone (its files and
  // sockets closed, its worker stopped) before the process's libraries are
  // torn down.
  auto run = std::make_unique<Session>();
  Session& s = *run;
  s.SavedCommandCount = 0;
  InitSession(s);
  s.CommandBusy = 0;
  s.ErrorText.clear();

  std::string name;
  if (first >= argc) {
    if (check || !PromptScriptName(name)) {
      std::fputs(Usage().c_str(), stderr);
      return 2;
    }
  } else {
    for (int i = first; i < argc; ++i) {
      if (i > first) name += ' ';
      name += argv[i];
    }
  }
  s.ScriptName = name;
  if (name.empty()) {
    std::fputs("vanto: the script name is empty; nothing to run.\n", stderr);
    return 2;
  }
  if (check) {
    if (!DerivePaths(s)) {
      std::fprintf(stderr, "vanto: cannot read the current directory (%s)\n", std::strerror(errno));
      return 2;
    }
    return CheckScript(s);
  }

  // Signals become messages before any other thread exists, so that every
  // thread inherits the blocked mask.
  Loop().WatchSignals();
  if (int loaded = LoadSettings(s); loaded != 1) {
    if (loaded == 2) return 1;  // another run holds the script (told on stderr)
    std::fprintf(stderr, "vanto: cannot read the current directory (%s); nothing to run.\n",
                 std::strerror(errno));
    return 2;
  }
  s.Failed = 0;
  if (verbose && s.Aborted == 0) {
    s.Debug = 1;
    s.VerboseTrace = true;
  }
  Loop().WatchEscapeKey();  // Esc cancels whenever the keyboard is a terminal
  StartStatusPanel(s);

  Message m;
  while (Loop().GetMessage(m)) HandleMessage(s, m);
  PanelClose();
  Loop().RestoreTerminal();
  PrintRunEndNote(s);
  return s.Failed == 1 ? 1 : 0;
}

}  // namespace vanto
