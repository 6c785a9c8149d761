// Failures told in plain words: beside the message of a failed run (kept as
// it is for the error log), one line for stderr that names what failed (the
// host and port, the local or remote file) and why.
#pragma once

#include <string>

#include "app/session.h"

namespace vanto {

// The line for `message` (without "vanto: " and without a line end); empty
// when there is nothing to add to the message.
std::string ExplainFailure(const Session& s, const std::string& message);

// A WinSock error number in plain words ("connection refused").
std::string WinsockReason(int error);

}  // namespace vanto
