// The script: loaded whole into memory, then taken apart one command per
// call; commands of a generated temporary script are read first while one
// is active.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/session.h"

namespace vanto {

// Reads the file at ScriptPath into ScriptText/ScriptLength (bare LF line
// ends become CR LF first). False when it cannot be read.
bool LoadScript(Session& s);

// Yields the next command identifier (also in CurrentCommand.Id) with its
// argument in CurrentCommand.Text. Never fails: the end of the script, an
// empty read and an unknown word yield kCmdNONE. A script line holding a
// NUL byte also sets NulLineNumber to its line number (counted from 1).
int ParseNextCommand(Session& s);

// The script line that a parse starting at `from` would collect (remarks and
// a short label dropped, the line end not included), without moving
// ScriptPos. `start` receives where the collected text begins.
std::string PeekScriptLine(Session& s, uint64_t from, uint64_t* start = nullptr);

// The lines of the next file of the running multi-file command, taken from
// its temporary script for an extra connection: the data connection
// request, the transfer and the delete that follows a fetch (for a pattern
// delete, its one delete). Empty when the next line does not begin a file's
// lines (the closing line, or none).
std::vector<std::string> TakeFileLines(Session& lead);
// No file's lines are left to run: the temporary script is over (or gone
// with a retry), or what follows is its closing line. The lines before the
// names are listed (TYPE A, NLST) do not count: the first connection runs
// them while the others log in.
bool NoFileLinesLeft(Session& s);
// An extra connection's next step: a replayed set-up step, else the next of
// the lines it was handed; kCmdNONE when it has none.
int NextLaneCommand(Session& lane);

}  // namespace vanto
