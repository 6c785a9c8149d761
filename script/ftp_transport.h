// FTP behind the transport seam: each request is carried out by the FTP
// command routine that speaks it on the control and data connections.
#pragma once

#include "core/transport.h"

namespace vanto {

const Transport& FtpTransport();

// The transport of the connection: the one CONN chose, FTP before any CONN.
const Transport& Remote(Session& s);

}  // namespace vanto
