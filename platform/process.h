// Starting programs: not waited for, reaped, launch failure seen at once.
#pragma once

#include <string>
#include <vector>

namespace vanto {

enum class ShowMode { kNormal, kMinimised, kMaximised, kHidden };

// The show-switch rule: a text whose first character is '-' and whose fourth
// is N, X or D (either case) starts with a switch word that ends at the first
// blank; the rest of the text is the command line. Returns the window mode
// and leaves the command line in `text` (empty when the switch word is not
// followed by a blank).
ShowMode TakeShowSwitch(std::string& text);

// Splits a command line into words: blanks separate, double quotes group.
std::vector<std::string> SplitCommandLine(const std::string& cmdline);

// Starts the command line (posix_spawnp) in a process group of its own, with
// standard input from /dev/null; kHidden connects its standard output and
// error to /dev/null as well. False when it cannot be started.
bool StartProgram(const std::string& cmdline, ShowMode mode);

// Runs a program and waits for it (the template editor).
int RunAndWait(const std::vector<std::string>& argv);

}  // namespace vanto
