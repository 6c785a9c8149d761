/*
 * Ends a command routine's step by clearing the wait and busy marks, or records a failure through
 * Fail or FailSocket.
 */
#include "core/steps.h"

#include "core/log.h"

namespace vanto {

int CommandDone(Session& s) {
  s.CurrentState.WaitingForResponseCode = 0;
  s.CommandBusy = 0;
  return 1;
}

int CommandFailed(Session& s, std::string text) { return Fail(s, FailKind::kOther, std::move(text)); }

int SocketCallFailed(Session& s, const char* fmt, int error) {
  return FailSocket(s, FailKind::kSocketCall, SocketRole::kNone, error, Format(fmt, error));
}

}  // namespace vanto
