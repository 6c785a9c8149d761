// What the files of a multi-file command leave behind for the rest of the
// run: a file left out that must turn the outcome into Failure once the
// command's generated lines are done, the names a multiple get skipped
// after a 550 (which no DELR of the run deletes), and the file the last
// retrieve of a multiple get brought in whole (which "DeleteAfterGet"
// deletes on the server).
#pragma once

#include <string>

#include "core/session.h"

namespace vanto {

// A file of the running multi-file command was left out: the command goes
// on with its other files, and the run ends Failure with `text` when its
// KILL line comes. The first such text is kept.
void NoteLaterFailure(Session& s, std::string text);

// KILL: the failure noted while the generated lines ran, if any. 1, or 0
// with ErrorText set.
int EndOfGeneratedLines(Session& s);

// A retrieve has ended: `fetched` when the whole file took its name, else
// it was skipped after a 550 inside a multiple get. `remote` is the name
// it asked the server for.
void NoteRetrieveEnd(Session& s, const std::string& remote, bool fetched);

// The DELR now running is the delete that "DeleteAfterGet" adds after each
// retrieve of a multiple get: it takes no 550 or other override.
bool DeletingAfterGet(const Session& s);

// Why DELR must leave `remote` on the server (a multiple get of this run
// skipped a file of that name after a 550 and never fetched it), or empty.
std::string KeptAfter550(const Session& s, const std::string& remote);

// The most file names the skipped-after-550 list holds (beyond it every
// DELR of the run is refused), and the most remote names kept for one file
// name (beyond it that name is never deleted in the run).
constexpr size_t kMaxSkippedNames = 100000;
constexpr size_t kMaxSkippedPaths = 100;

}  // namespace vanto
