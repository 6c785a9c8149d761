// What the multi-file commands share: the temporary script they write and
// the sequencer reads back, the checks that keep a listed or local name from
// becoming anything but a file name in the directory given, and the local
// directory search of MPUT and DELL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/session.h"

namespace vanto {

// Creates (or empties) the temporary script at TempScriptPath for reading
// and writing, mode 0600, never through a symbolic link. False when it
// cannot; the reason has then been written to the log and is kept for the
// explanation on stderr.
bool CreateTempScript(Session& s);

// The temporary script is written: the command finishes and the sequencer
// reads the script from its start. Returns 1.
int RunTempScript(Session& s);

// Appends `text` at the end of the temporary script. False (ErrorText set)
// when the write fails.
bool AppendTempScript(Session& s, std::string_view text);

// Why a name (from a server's name list or a local directory) cannot be
// used as a file name, or empty when it can: empty, "." or "..", or holding
// a control character (which could end a line of the temporary script).
std::string NameProblem(std::string_view name);

// Logs that `name` was left out, with its control characters shown escaped.
void LogSkippedName(Session& s, std::string_view name, const std::string& why);

// True when the transfer argument `arg` splits back into exactly `remote`
// and `local`, so that the generated line moves the file it names and no
// other.
bool SplitsBack(Session& s, const std::string& arg, const std::string& remote,
                const std::string& local);

// The directory search of MPUT and DELL: '*' and '?' without regard to case
// (ASCII), "*.*" fits every name.
bool LocalPatternMatch(std::string_view pattern, std::string_view name);

// The names in `dir` that fit `pattern`, without "." and "..", in byte
// order. Empty when the directory cannot be read.
std::vector<std::string> MatchingEntries(const std::string& dir, std::string_view pattern);

}  // namespace vanto
