// The command routines. Each is a small state machine: called with the start
// phase when the sequencer takes its command, then again for each event that
// concerns it. 1 = go on (finished once CommandBusy is 0); anything else =
// failed, with the reason in ErrorText.
#pragma once

#include "app/session.h"

namespace vanto {

using CommandRoutine = int (*)(Session& s, int phase, int msg, int event);

// Local commands.
int ExecEXEC(Session& s, int phase, int msg, int event);
int ExecWFOR(Session& s, int phase, int msg, int event);
int ExecWTIL(Session& s, int phase, int msg, int event);
int ExecKILL(Session& s, int phase, int msg, int event);
int ExecGOTO(Session& s, int phase, int msg, int event);

// Control connection.
int ExecCONN(Session& s, int phase, int msg, int event);
int ExecUSER(Session& s, int phase, int msg, int event);
int ExecPASS(Session& s, int phase, int msg, int event);
int ExecACCT(Session& s, int phase, int msg, int event);
int ExecCHWD(Session& s, int phase, int msg, int event);
int ExecMDIR(Session& s, int phase, int msg, int event);
int ExecRDIR(Session& s, int phase, int msg, int event);
int ExecTYPE(Session& s, int phase, int msg, int event);
int ExecSMNT(Session& s, int phase, int msg, int event);
int ExecQUIT(Session& s, int phase, int msg, int event);
int ExecUDEF(Session& s, int phase, int msg, int event);

// Data connections and transfers.
int ExecPORT(Session& s, int phase, int msg, int event);
int ExecPASV(Session& s, int phase, int msg, int event);
int ExecRETR(Session& s, int phase, int msg, int event);
int ExecSTOR(Session& s, int phase, int msg, int event);
int ExecLIST(Session& s, int phase, int msg, int event);

// Multi-file commands.
int ExecNLST(Session& s, int phase, int msg, int event);
int ExecMGET(Session& s, int phase, int msg, int event);
int ExecMPUT(Session& s, int phase, int msg, int event);
int ExecDELR(Session& s, int phase, int msg, int event);
int ExecDELL(Session& s, int phase, int msg, int event);

// The routine of a command identifier, or nullptr when it has none.
CommandRoutine RoutineFor(int id);

}  // namespace vanto
