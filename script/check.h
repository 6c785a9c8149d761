// The script checker (vanto --check) and the note after a run that ended
// early: both read the script with the run's own loader and parser, so that
// what they report is what a run does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/session.h"

namespace vanto {

// One thing worth telling about a script line (line 0: the script as a whole).
struct Finding {
  uint64_t line = 0;
  std::string text;
  // A slip that a run would end with Success, unnoticed: an unknown word,
  // a line dropped for its ';', two empty lines with lines after them.
  bool ends_quietly = false;
};

// What a check found: the commands a run would take, one text per command
// ("line 3: STOR report.csv /out/report.csv"), and the findings.
struct CheckReport {
  std::vector<std::string> commands;
  std::vector<Finding> findings;
};

// Reads the script named by s.ScriptPath (the paths derived, nothing opened)
// as a run would and fills `report`. False when the script cannot be read
// (`why` says why).
bool CheckScriptText(Session& s, CheckReport& report, std::string& why);

// The same on a script already loaded into s.ScriptText.
void CheckLoadedScript(Session& s, CheckReport& report);

// "StrictScript": the slips of the loaded script that a run would end
// with Success (Finding::ends_quietly), as the text of the failure that
// ends the run at its start, one line each; empty when there are none.
// The run's own session is left as it is.
std::string StrictScriptSlips(const Session& s);

// vanto --check: the report on stdout, the settings files included. Exit
// status: 0 nothing to report, 1 findings, 2 the script cannot be read.
int CheckScript(Session& s);

// The parser yielded the end of the run for the script line read from
// `from`: when that was an unknown word, or two empty lines with lines left,
// a note is kept for the end of the run and written to the log.
void NoteScriptEnd(Session& s, uint64_t from);
// Prints the kept note (if any) on stderr.
void PrintRunEndNote(Session& s);

// Why a script file cannot be read, in plain words ("no such file").
std::string ScriptReadProblem(const std::string& path);

}  // namespace vanto
