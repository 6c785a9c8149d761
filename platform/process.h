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

// Makes this process non-dumpable: a crash leaves no core file (which would
// hold the passwords the run keeps in memory), and other processes of the
// same user cannot attach to it or read its memory. Programs it starts are
// dumpable again once they exec. Called first thing at start-up.
void KeepMemoryPrivate();

// Splits a command line into words: blanks separate, double quotes group.
std::vector<std::string> SplitCommandLine(const std::string& cmdline);

// Starts the command line (posix_spawnp) in a process group of its own, with
// standard input from /dev/null; kHidden connects its standard output and
// error to /dev/null as well. False when it cannot be started.
bool StartProgram(const std::string& cmdline, ShowMode mode);

// Runs a program and waits for it (the template editor).
int RunAndWait(const std::vector<std::string>& argv);

// A program run to its end with its output read back.
struct CapturedRun {
  bool started = false;    // false: it could not be started; `error` holds the errno
  int error = 0;
  bool timed_out = false;  // it overran its time and was killed with its process group
  int status = -1;         // its exit status; -1 when it ended by a signal or did not start
  std::string out;         // standard output, at most the bound given
  std::string err;         // standard error, at most the bound given
  bool cut = false;        // one of them wrote more than the bound (the rest was dropped)
};

// Runs argv (posix_spawnp, no shell) in a process group of its own with
// standard input from /dev/null, and reads its standard output and error
// without a shell. Waits at most `timeout_ms`: a child still running then is
// killed with its whole process group. Each stream keeps at most `max_bytes`.
CapturedRun RunCaptured(const std::vector<std::string>& argv, int timeout_ms, size_t max_bytes);

// The program that posix_spawnp would start for `name`: a name holding '/'
// is taken as it stands; otherwise the first executable regular file of that
// name in an absolute directory of PATH (empty and relative entries, which
// would look in the current directory, are passed over). Empty when none.
std::string FindProgram(const std::string& name);

}  // namespace vanto
