// The app/ folder is the top: start-up, the event dispatch, retries,
// explanations and the run end. It may use every other folder; none uses it.
//
// Start-up: from the command line to a running message loop.
#pragma once

#include <string>
#include <vector>

#include "core/session.h"

namespace vanto {

// The program: returns the process exit status (0 Success, 1 Failure,
// 2 nothing ran).
int VantoMain(int argc, char** argv);

// Resolves the paths from s.ScriptName, runs the template check, opens the
// log files and reads the settings. 1 to go on (also for a template), 0
// when the name is empty or the current directory cannot be read.
int LoadSettings(Session& s);

// Only the paths of LoadSettings, from s.ScriptName: nothing is opened or
// written. False when the name is empty or the current directory cannot be
// read.
bool DerivePaths(Session& s);

// The paths and the settings that LoadSettings read into `from`, copied to
// an extra connection's record ("Parallel").
void CopyRunSettings(const Session& from, Session& to);

}  // namespace vanto
