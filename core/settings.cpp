/*
 * Holds the usage text for the [Settings] keys and reads setting values from two INI files: the
 * general settings file (Session::SettingsPath) and the script's own file
 * (Session::ScriptSettingsPath). KnownSettings parses the key and file columns out of that same
 * text, so adding a row to the text adds a key to the list. SettingInt and SettingText let the
 * script's file win over the general file, and FlagSetting is on when either file holds 1. These
 * match the 'both' and 'flag' rules named in the text's heading.
 */
#include "core/settings.h"

#include "platform/ini.h"

namespace vanto {
namespace {

// The rows are read by KnownSettings(): a key at the third column, then the
// files, then the default and the description.
constexpr const char* kSettingsUsage =
    "Settings keys ([Settings]; 'both': vanto.ini, then the script's file wins;\n"
    "'flag': on when 1 in either file; 'script': the script's file only):\n"
    "  Template             script  0     1: a template, never run\n"
    "  LogFile              both    derived  path of the log\n"
    "  ErrorLogFile         both    derived  path of the error log\n"
    "  StatFile             both    none  path of the statistics file\n"
    "  AppendLogFile        flag    0     append to the log\n"
    "  AppendStatFile       flag    0     append to the statistics file\n"
    "  AppendErrorLogFile   flag    0     append to the error log\n"
    "  Silent               both    0     1: errors only in the error log\n"
    "  Debug                both    0     1: requests and events in both logs\n"
    "  DebugEx              both    0     1: internal trace in both logs\n"
    "  DebugMessages        both    0     1: ask before each request\n"
    "  StrictScript         both    0     1: the slips that a run would end with\n"
    "                                     Success (an unknown command word, a line\n"
    "                                     dropped for its ';', two empty lines with\n"
    "                                     lines after them) fail the run at its start\n"
    "  TimeOut              both    60    idle seconds before the run is ended\n"
    "  PASVMode             both    0     1: passive data connections\n"
    "  EPSVMode             both    0     1: EPSV and EPRT in place of PASV and PORT\n"
    "                                     (always on an IPv6 connection)\n"
    "  FTPS                 both    0     1: TLS after AUTH TLS; 2: implicit TLS\n"
    "                                     (CONN's default port becomes 990)\n"
    "  FTPSVerify           both    1     0: the server's certificate is not checked\n"
    "  FTPSCAFile           both    system  CA certificates the server's must chain to\n"
    "  FTPSProtectData      both    1     0: data connections in clear (PROT C)\n"
    "  550DeleteOverRide    both    0     550 to a delete is not an error\n"
    "  DeleteOverRide       both    0     delete override\n"
    "  DELR550OverRide      both    0     550 during DELR is not an error\n"
    "  DirCmdCanDoNothing   both    0     4xx/5xx to MDIR/RDIR is not an error\n"
    "  HTTPNoOverWrite      both    0     WGET -SUB stores under numbered names\n"
    "  NoStoreFileError     both    0     a missing local file skips the STOR\n"
    "  MaxRunTime           both    0     seconds the whole run may last (0: no limit)\n"
    "  Retries              both    0     retries of a step that failed for a passing\n"
    "                                     reason (connection lost or refused, 421,\n"
    "                                     425, 426, 450, 451): reconnect, log in,\n"
    "                                     restore type and folder, run it again\n"
    "  RetryWait            both    10    seconds before the first retry; doubles, to 300\n"
    "  CreateLocalDirs      both    0     RETR, MGET and WGET make missing local folders\n"
    "  SingleRun            both    0     1: a second run of the script while one\n"
    "                                     lasts ends at once (exit status 1)\n"
    "  Resume               both    0     1: a cut download keeps its part file, and\n"
    "                                     the next RETR of the same file (same SIZE\n"
    "                                     and MDTM) goes on (REST); STOR sends what\n"
    "                                     its own earlier attempt left unsent\n"
    "  StoreTempName        both    0     1: STOR sends to .NAME.vanto-part, then\n"
    "                                     renames it (RNFR, RNTO) after the 226\n"
    "  RetrInPlace          both    0     1: RETR writes its target as it receives;\n"
    "                                     0: into a part file renamed when complete\n"
    "  DeleteAfterGet       both    0     1: MGET and MGTC delete each remote file\n"
    "                                     (DELE) right after it came in whole, and\n"
    "                                     no other; a refused DELE fails the run\n"
    "  Parallel             both    1     N (at most 16): MGET, MGTC, MPUT and DELR\n"
    "                                     spread their files over N connections,\n"
    "                                     each logged in as the first; the log lines\n"
    "                                     of connection k > 1 begin \"[k] \"\n"
    "  NOgethostname        both    0     do not look up the local host name\n"
    "  BringToTop           flag    0     (no effect on a terminal)\n"
    "  Blocking             flag    0     look host names up in place\n"
    "  DELLCanDoNothing     flag    0     DELL without a match succeeds\n"
    "  MPUTCanDoNothing     flag    0     MPUT without a match succeeds\n"
    "  DialRetry            script  3     dial attempts\n"
    "  DialWait             both    90    seconds to wait for a dial\n"
    "  OnSuccessExec        both    empty program started after a success\n"
    "  OnFailExec           both    empty program started after a failure\n"
    "  PORTAnyPeer          both    0     1: active mode takes data connections\n"
    "                                     from any peer, not only the server\n"
    "  PASVUseReplyAddress  flag    0     1: use the address of the 227 reply\n"
    "  StartDelay           both    700   milliseconds before the first command\n";

}  // namespace

// Returns a pointer to a string literal, which stays valid for the whole program.
const char* SettingsUsage() { return kSettingsUsage; }

// The list is built on the first call and kept in a function-local static, whose initialization
// C++ runs only once even with concurrent callers; every later call returns the same vector. Only
// the key and file columns are kept, and the default and description columns are dropped.
const std::vector<KnownSetting>& KnownSettings() {
  // The settings table of the usage text: a key at the third column,
  // followed by the files it is read from.
  static const std::vector<KnownSetting> keys = [] {
    std::vector<KnownSetting> out;
    // The literal is copied into a std::string so that find and substr can be used on it.
    const std::string usage = SettingsUsage();
    // Past the heading line.
    size_t at = usage.find('\n');
    // at always points at the newline before the next line. The text's final newline leaves at + 1
    // equal to size, so the loop ends without reading an empty trailing line.
    while (at != std::string::npos && at + 1 < usage.size()) {
      const size_t end = usage.find('\n', at + 1);
      // When no newline follows, npos is passed as the length and substr takes the rest of the
      // string.
      const std::string line = usage.substr(at + 1, end == std::string::npos ? end : end - at - 1);
      at = end;
      // The second heading line ("'flag': on when 1 ...") does not start with two spaces and is
      // skipped while out is still empty. Any such line that comes after the rows stops the parse.
      if (line.compare(0, 2, "  ") != 0) {
        if (!out.empty()) break;  // the end of the table
        continue;
      }
      if (line.size() < 3 || line[2] == ' ') continue;  // a continued description
      // The key runs from column 2 to the first space. For "  TimeOut              both    60 ..."
      // the key is "TimeOut", files_at lands on the 'b' and files becomes "both".
      const size_t key_end = line.find(' ', 2);
      const size_t files_at = line.find_first_not_of(' ', key_end);
      // Skips a row that has a key but nothing after it, where there is no files column to read.
      if (key_end == std::string::npos || files_at == std::string::npos) continue;
      // If the files word ends the line, find returns npos and substr takes the rest of the line.
      const std::string files = line.substr(files_at, line.find(' ', files_at) - files_at);
      out.push_back({line.substr(2, key_end - 2), files});
    }
    return out;
  }();
  return keys;
}

// The general file's value, or def, becomes the default of the script-file lookup, so the script's
// file wins when it has the key. For example, with TimeOut=30 in the general file only, the result
// is 30; if the script's file has 90, the result is 90; if neither file has it, the result is def.
int SettingInt(const Session& s, const char* key, int def) {
  return IniGetInt("Settings", key, IniGetInt("Settings", key, def, s.SettingsPath),
                   s.ScriptSettingsPath);
}

std::string SettingText(const Session& s, const char* key) {
  // An empty value in the script's file counts as absent and falls back to the general file, so
  // the script cannot blank out a text setting that the general file sets.
  std::string v = IniGetString("Settings", key, "", s.ScriptSettingsPath);
  return v.empty() ? IniGetString("Settings", key, "", s.SettingsPath) : v;
}

// Only a value of exactly 1 counts as on, so 2 is off. A 0 in the script's file cannot switch off
// a 1 in the general file, because either file alone turns the flag on.
bool FlagSetting(const Session& s, const char* key) {
  return IniGetInt("Settings", key, 0, s.ScriptSettingsPath) == 1 ||
         IniGetInt("Settings", key, 0, s.SettingsPath) == 1;
}

}  // namespace vanto
