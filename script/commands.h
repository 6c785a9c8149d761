// The command routines. Each is a small state machine: called with the start
// phase when the sequencer takes its command, then again for each event that
// concerns it. 1 = go on (finished once CommandBusy is 0); anything else =
// failed, with the reason in ErrorText. They end their steps with the step
// helpers of core/steps.h. Each is defined in the folder of what it works
// on (ftp/, transfer/, multi/, web/, dialup/, script/local.cpp) and declared
// only here, where the command table binds it.
#pragma once

#include "core/session.h"
#include "core/steps.h"

namespace vanto {

using CommandRoutine = int (*)(Session& s, Phase phase, SocketMsg msg, int event);

// Local commands.
int ExecEXEC(Session& s, Phase phase, SocketMsg msg, int event);
int ExecWFOR(Session& s, Phase phase, SocketMsg msg, int event);
int ExecWTIL(Session& s, Phase phase, SocketMsg msg, int event);
int ExecKILL(Session& s, Phase phase, SocketMsg msg, int event);
int ExecGOTO(Session& s, Phase phase, SocketMsg msg, int event);

// Control connection.
int ExecCONN(Session& s, Phase phase, SocketMsg msg, int event);
int ExecUSER(Session& s, Phase phase, SocketMsg msg, int event);
int ExecPASS(Session& s, Phase phase, SocketMsg msg, int event);
int ExecACCT(Session& s, Phase phase, SocketMsg msg, int event);
int ExecCHWD(Session& s, Phase phase, SocketMsg msg, int event);
int ExecMDIR(Session& s, Phase phase, SocketMsg msg, int event);
int ExecRDIR(Session& s, Phase phase, SocketMsg msg, int event);
int ExecTYPE(Session& s, Phase phase, SocketMsg msg, int event);
int ExecSMNT(Session& s, Phase phase, SocketMsg msg, int event);
int ExecQUIT(Session& s, Phase phase, SocketMsg msg, int event);
int ExecUDEF(Session& s, Phase phase, SocketMsg msg, int event);

// Data connections and transfers.
int ExecPORT(Session& s, Phase phase, SocketMsg msg, int event);
int ExecPASV(Session& s, Phase phase, SocketMsg msg, int event);
int ExecRETR(Session& s, Phase phase, SocketMsg msg, int event);
int ExecSTOR(Session& s, Phase phase, SocketMsg msg, int event);
int ExecLIST(Session& s, Phase phase, SocketMsg msg, int event);

// Dial-up networking.
int ExecDIAL(Session& s, Phase phase, SocketMsg msg, int event);

// Web fetch.
int ExecWGET(Session& s, Phase phase, SocketMsg msg, int event);

// Multi-file commands.
int ExecNLST(Session& s, Phase phase, SocketMsg msg, int event);
int ExecMGET(Session& s, Phase phase, SocketMsg msg, int event);
int ExecMPUT(Session& s, Phase phase, SocketMsg msg, int event);
int ExecDELR(Session& s, Phase phase, SocketMsg msg, int event);
int ExecDELL(Session& s, Phase phase, SocketMsg msg, int event);

}  // namespace vanto
