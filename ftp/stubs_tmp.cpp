/*
 * Defines command handlers that each fail in phase 1, naming themselves in ErrorText, and succeed
 * otherwise; the host-lookup cancel does nothing.
 */
#include "ftp/connect.h"
#include "script/commands.h"
namespace vanto {
void CancelHostLookup(Session&) {}
// #n turns the handler's name into text, so ExecRETR sets "ExecRETR not ready".
#define STUB(n) int n(Session& s, int phase, int, int) { if (phase==1) { s.ErrorText = #n " not ready\r\n"; return 0;} return 1; }
STUB(ExecCONN) STUB(ExecUSER) STUB(ExecPASS) STUB(ExecACCT) STUB(ExecCHWD) STUB(ExecMDIR) STUB(ExecRDIR)
STUB(ExecTYPE) STUB(ExecSMNT) STUB(ExecQUIT) STUB(ExecUDEF) STUB(ExecPORT) STUB(ExecPASV) STUB(ExecRETR)
STUB(ExecSTOR) STUB(ExecLIST)
}
