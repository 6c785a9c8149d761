// Failures told in plain words: beside the message of a failed run (kept as
// it is for the error log), one line for stderr that names what failed (the
// host and port, the local or remote file) and why; and the one routine that
// reports the failure that ends a run.
#pragma once

#include <string>

#include "core/session.h"

namespace vanto {

// The line for `message` (without "vanto: " and without a line end); empty
// when there is nothing to add to the message.
std::string ExplainFailure(const Session& s, const std::string& message);

// The message as stderr shows it: a local path that it names as the script
// wrote it ("Filename=C:\in\x") becomes the Linux path it maps to. The
// error log keeps the message as it is.
std::string ScreenMessage(const Session& s, const std::string& message);

// A WinSock error number in plain words ("connection refused").
std::string WinsockReason(int error);

// Reports the failure that ends a run: error log (and, unless Silent or the
// text is "User Cancelled\r\n", a message box). Sets Failed.
void LogError2(Session& s, const std::string& message);

}  // namespace vanto
