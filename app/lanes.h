// "Parallel" = N: a multi-file command's files spread over N connections to
// one server. Connections 2 to N are sessions of their own, opened and
// logged in as the first one was (its set-up steps replayed: connect, login,
// type, folder changes) when a multi-file command starts, kept for the
// run's later multi-file commands while that set-up stays the same, and
// closed when it changes (QUIT, a new CONN) or the run ends. Each takes
// whole files from the command's generated lines, as the first connection
// does; their log lines begin "[k] ", their statistics rows and
// bookkeeping are the run's. A file that fails on any connection ends the
// run with Failure once the others have finished their current files; a
// connection that cannot be opened or logged in lowers N for the run.
#pragma once

#include "core/session.h"

namespace vanto {

// After a step of the first connection: while a multi-file command's lines
// run, the extra connections are opened (those that are open are kept).
void OpenLanes(Session& lead);

// Before the first connection's next step: idle extra connections take the
// next files. True when the first connection must wait instead (the others
// still run files and none is left to take, or one of them failed); its
// next step is posted again when they are done.
bool HoldForLanes(Session& lead);

// The run's end (CANCELMSG) waits for the extra connections' current
// files, unless it came from Cancel, a close request or the run's time
// limit; then they stop at once. True while it waits.
bool HoldEndForLanes(Session& lead);

// An extra connection's next step: true with one to run; false when it has
// none left (it is idle now).
bool LaneHasStep(Session& lane);

// An extra connection's step failed and no retry takes it up: a set-up
// that failed lowers N; a file that failed ends the run once the others
// are done.
void LaneFailed(Session& lane);

// Every extra connection stops now, its transfer cut as the run end cuts
// the first connection's.
void CloseLanes(Session& lead);

}  // namespace vanto
