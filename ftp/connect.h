// The control connection's host lookup.
#pragma once

#include <cstdint>

#include "app/session.h"

namespace vanto {

// Cancels a pending host-name lookup: its result is then never delivered.
void CancelHostLookup(Session& s);

// On the loop's thread: the lookup numbered `handle` has ended with the IPv4
// address `addr` (network order) or the WinSock error `error`. Goes on as
// CONNECTEDMSG when it is the lookup CONN waits for; dropped otherwise.
void HostLookupDone(Session& s, uint64_t handle, uint32_t addr, int error);

}  // namespace vanto
