// The command sequencer: one step per PROCESSCOMMAND.
#pragma once

#include <string>

#include "core/session.h"

namespace vanto {

// One step: the run initialisation first, then one command per call.
// 1, or 0 with ErrorText set.
int ProcessCommandProc(Session& s);

// 1 when the protocol state allows the command identifier.
int CheckPreReq(int id, Session& s);

// Calls the routine of `id` with the phase and numbers; 1 when it returned
// 1, else 0 (also for an identifier without a routine).
int DispatchCommand(int id, Session& s, Phase phase, SocketMsg msg, int event);

// The run's marker (platform/marker.h), kept in the session while held
// (Atom, RunMarker, RunMarkerPath). False, with the reason in `why`, when it
// cannot be made.
bool CreateRunMarker(Session& s, std::string* why = nullptr, bool exclusive = false);
bool RemoveRunMarker(Session& s);

}  // namespace vanto
