// The end of a run: sockets and files closed, the run marker removed, the
// outcome written and the on-success or on-failure program started.
#pragma once

#include "core/session.h"

namespace vanto {

void ExitProcedure(Session& s);

}  // namespace vanto
