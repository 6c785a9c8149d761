// Retries of a step that failed for a passing reason ("Retries",
// "RetryWait"): a new connection to the same host, the login, transfer
// type and directory changes replayed, then the failed script line again.
#pragma once

#include <string>

#include "core/session.h"

namespace vanto {

// The first line of a message, without its line end, control characters
// shown escaped: how a "*** " line quotes a failure.
std::string FirstLine(const std::string& text);

// A step has ended well: what a new connection must replay is noted.
void NoteStepDone(Session& s);

// The running step has failed (ErrorText set, and the failure's record).
// True when a retry takes the failure up: the connection is closed, a
// "*** " line says why, and the retry starts after the pause.
bool RetryFailedStep(Session& s);

// Everything of a lost connection goes (the sockets, the protocol state,
// the local file of a cut transfer as the run end leaves it); what the
// session knows of the script stays.
void DropConnection(Session& s);

// The pause before a retry is over: the replay starts.
void RetryPauseOver(Session& s);

// The replayed steps (RetryRec::Replay) are taken by the parser before the
// script's next line (script/parser.h).

}  // namespace vanto
