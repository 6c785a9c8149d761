// The end of a run: sockets and files closed, the run marker removed, the
// outcome written and the on-success or on-failure program started.
#pragma once

#include "app/session.h"

namespace vanto {

void ExitProcedure(Session& s);

// Hooks that commands register to close files of their own at the run end.
void AtRunEnd(void (*close_fn)());

}  // namespace vanto
