// The step helpers every command routine ends its steps with: done, failed
// with a message, or failed in a socket call. The routines themselves are
// declared where the command table binds them (script/commands.h).
#pragma once

#include <string>

#include "core/session.h"

namespace vanto {

// The command has finished (no reply awaited, not busy): the completion rule
// starts the next one. Returns 1, the routine's result.
int CommandDone(Session& s);
// The command failed; `text` is the message the run ends with. Returns 0.
int CommandFailed(Session& s, std::string text);
// A socket call failed with a WinSock error: the message is `fmt` with the
// number, which is kept in LastWinsockError. Returns 0.
int SocketCallFailed(Session& s, const char* fmt, int error);

}  // namespace vanto
