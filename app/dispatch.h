// The event dispatch: what each message of the loop does to the run.
#pragma once

#include "core/session.h"
#include "platform/event_loop.h"

namespace vanto {

// Brings up the status panel: the dispatch takes the run over (the
// session's hooks lead here) and starts the timer that starts the run.
void StartStatusPanel(Session& s);

// Handles one message (the status panel's and the main window's).
void HandleMessage(Session& s, const Message& m);

// The completion rule applied after every command step or event.
void ApplyCompletionRule(Session& s, int result);

}  // namespace vanto
