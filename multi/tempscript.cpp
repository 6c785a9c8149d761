/*
 * Holds what the multi-file commands share: a temporary script file that the commands create,
 * append their generated lines to and then hand to the sequencer, the name checks applied to each
 * listed or local name, and the local directory search with its pattern matcher. CreateTempScript
 * must succeed before AppendTempScript is called, and RunTempScript marks the script active and
 * rewinds it to its start. SplitsBack borrows the session's argument fields for a trial split and
 * puts them back afterwards.
 */
#include "multi/tempscript.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/log.h"
#include "platform/files.h"
#include "platform/text.h"
#include "core/steps.h"
#include "transfer/progress.h"

namespace vanto {

bool CreateTempScript(Session& s) {
  // Any earlier script handle is closed before the path is created again.
  s.TempScriptFile.Close();
  File f = File::CreateNoFollow(s.TempScriptPath);
  // Why not goes to the log and stderr; the error log keeps the documented
  // message alone.
  const char* what = "cannot create the temporary script ";
  if (!f.valid()) {
    NoteLocalFileProblem(s, what + OpenFailureText(s.TempScriptPath, errno));
    return false;
  }
  struct stat st;
  // The checks use the descriptor just opened, not the path, so they apply to the very file that
  // will be written.
  if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    NoteLocalFileProblem(s, what + s.TempScriptPath + ": it is not a regular file; not used");
    return false;
  }
  // Only this user may read or change the commands the run will carry out.
  if ((st.st_mode & 077) != 0 && ::fchmod(f.fd(), 0600) != 0) {
    NoteLocalFileProblem(s, what + OpenFailureText(s.TempScriptPath, errno));
    return false;
  }
  s.TempScriptFile = std::move(f);
  return true;
}

bool AppendTempScript(Session& s, std::string_view text) {
  // Each append seeks to the end first, because reading the script moves the same file position; a
  // short write counts as a failure.
  if (s.TempScriptFile.Seek(0, SEEK_END) < 0 ||
      s.TempScriptFile.Write(text) != static_cast<int64_t>(text.size())) {
    s.ErrorText = "Can not write temp script file " + s.TempScriptPath + "\r\n";
    return false;
  }
  return true;
}

std::string NameProblem(std::string_view name) {
  if (name.empty()) return "empty name";
  if (name == "." || name == "..") return "not a file name";
  // Read as unsigned char, so bytes from 0x80 up pass and only C0 controls and DEL are refused.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return "holds a control character";
  return {};
}

void LogSkippedName(Session& s, std::string_view name, const std::string& why) {
  LogWrite(s, "Name \"" + MakeVisible(name, Visible::kField) + "\" skipped: " + why + "\r\n");
}

bool SplitsBack(Session& s, const std::string& arg, const std::string& remote,
                const std::string& local) {
  // Every field the trial split can change is saved and restored, so the session is left as it
  // was.
  const CurrentCommandRec command = s.CurrentCommand;
  std::string saved_remote = std::move(s.RemoteName);
  std::string saved_local = std::move(s.LocalName);
  std::string saved_error = std::move(s.ErrorText);
  s.CurrentCommand.Id = kCmdNLST;  // splits only, opens no file
  s.CurrentCommand.Text = arg;
  const bool same = SplitTransferArgument(s) && s.RemoteName == remote && s.LocalName == local;
  s.CurrentCommand = command;
  s.RemoteName = std::move(saved_remote);
  s.LocalName = std::move(saved_local);
  s.ErrorText = std::move(saved_error);
  return same;
}

namespace {


}  // namespace

bool LocalPatternMatch(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*") return true;
  // Greedy with one back-track point: the last '*' seen.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || AsciiLower(pattern[p]) == AsciiLower(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> MatchingEntries(const std::string& dir, std::string_view pattern) {
  std::vector<std::string> names;
  // An empty directory is the root, as when the path was "/name".
  DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (LocalPatternMatch(pattern, name)) names.emplace_back(name);
  }
  ::closedir(d);
  // Sorting makes the order of generated lines independent of readdir order.
  std::sort(names.begin(), names.end());
  return names;
}

int RunTempScript(Session& s) {
  s.TempScriptActive = 1;
  s.TempScriptFile.Seek(0, SEEK_SET);
  return CommandDone(s);
}

}  // namespace vanto
