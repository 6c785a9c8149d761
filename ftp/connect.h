// The control connection's host lookup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/session.h"

namespace vanto {

// Cancels a pending host-name lookup: its result is then never delivered.
void CancelHostLookup(Session& s);

// On the loop's thread: the lookup numbered `handle` has ended with the
// addresses `addrs` (IPv4 and IPv6, in the resolver's order) or the WinSock
// error `error`. Goes on as CONNECTEDMSG when it is the lookup CONN waits
// for; dropped otherwise.
void HostLookupDone(Session& s, uint64_t handle, std::vector<SockAddr> addrs, int error);

// A connect of the control connection has failed with `error`: CONN tries
// the next address of its host, if there is one (true), or the failure
// stands (false).
bool ConnectNextAddress(Session& s, int error);

// CONN's argument: "host", "host:port", "[v6-address]" or "[v6-address]:port";
// a bare IPv6 address (more than one ':') takes the default port. The port
// is read from its leading digits. False, with the reason in `why` when
// given, when a bracket is not closed or the port is not from 1 to 65535
// (none after the ':', 0, negative, or too large: never cut to 16 bits).
bool SplitHostPort(const std::string& arg, std::string& host, int& port, int default_port,
                   std::string* why = nullptr);

// The socket start-up of the run initialisation: the local host name.
int StartWinsock(Session& s);

}  // namespace vanto
