/*
 * Step helpers for the command routines: a finished command clears its busy and reply-wait flags,
 * and a failed one keeps its reason in ErrorText and returns 0.
 */
#include "script/commands.h"

#include "app/log.h"

namespace vanto {

int CommandDone(Session& s) {
  s.CurrentState.WaitingForResponseCode = 0;
  s.CommandBusy = 0;
  return 1;
}

int CommandFailed(Session& s, std::string text) {
  s.ErrorText = std::move(text);
  return 0;
}

int SocketCallFailed(Session& s, const char* fmt, int error) {
  s.LastWinsockError = error;
  s.ErrorText = Format(fmt, error);
  return 0;
}

}  // namespace vanto
