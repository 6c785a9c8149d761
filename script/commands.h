// The command routines. Each is a small state machine: called with the start
// phase when the sequencer takes its command, then again for each event that
// concerns it. 1 = go on (finished once CommandBusy is 0); anything else =
// failed, with the reason in ErrorText.
#pragma once

#include <string>

#include "app/session.h"

namespace vanto {

// The command has finished (no reply awaited, not busy): the completion rule
// starts the next one. Returns 1, the routine's result.
int CommandDone(Session& s);
// The command failed; `text` is the message the run ends with. Returns 0.
int CommandFailed(Session& s, std::string text);
// A socket call failed with a WinSock error: the message is `fmt` with the
// number, which is kept in LastWinsockError. Returns 0.
int SocketCallFailed(Session& s, const char* fmt, int error);

using CommandRoutine = int (*)(Session& s, Phase phase, Msg msg, int event);

// Local commands.
int ExecEXEC(Session& s, Phase phase, Msg msg, int event);
int ExecWFOR(Session& s, Phase phase, Msg msg, int event);
int ExecWTIL(Session& s, Phase phase, Msg msg, int event);
int ExecKILL(Session& s, Phase phase, Msg msg, int event);
int ExecGOTO(Session& s, Phase phase, Msg msg, int event);

// Control connection.
int ExecCONN(Session& s, Phase phase, Msg msg, int event);
int ExecUSER(Session& s, Phase phase, Msg msg, int event);
int ExecPASS(Session& s, Phase phase, Msg msg, int event);
int ExecACCT(Session& s, Phase phase, Msg msg, int event);
int ExecCHWD(Session& s, Phase phase, Msg msg, int event);
int ExecMDIR(Session& s, Phase phase, Msg msg, int event);
int ExecRDIR(Session& s, Phase phase, Msg msg, int event);
int ExecTYPE(Session& s, Phase phase, Msg msg, int event);
int ExecSMNT(Session& s, Phase phase, Msg msg, int event);
int ExecQUIT(Session& s, Phase phase, Msg msg, int event);
int ExecUDEF(Session& s, Phase phase, Msg msg, int event);

// Data connections and transfers.
int ExecPORT(Session& s, Phase phase, Msg msg, int event);
int ExecPASV(Session& s, Phase phase, Msg msg, int event);
int ExecRETR(Session& s, Phase phase, Msg msg, int event);
int ExecSTOR(Session& s, Phase phase, Msg msg, int event);
int ExecLIST(Session& s, Phase phase, Msg msg, int event);

// Dial-up networking.
int ExecDIAL(Session& s, Phase phase, Msg msg, int event);

// Web fetch.
int ExecWGET(Session& s, Phase phase, Msg msg, int event);

// Multi-file commands.
int ExecNLST(Session& s, Phase phase, Msg msg, int event);
int ExecMGET(Session& s, Phase phase, Msg msg, int event);
int ExecMPUT(Session& s, Phase phase, Msg msg, int event);
int ExecDELR(Session& s, Phase phase, Msg msg, int event);
int ExecDELL(Session& s, Phase phase, Msg msg, int event);

}  // namespace vanto
