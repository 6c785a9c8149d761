// The control connection's host lookup.
#pragma once

#include "app/session.h"

namespace vanto {

// Cancels a pending host-name lookup: its result is then never delivered.
void CancelHostLookup(Session& s);

}  // namespace vanto
