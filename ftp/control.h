// The ftp/ folder owns the control connection: connect and login, the reply
// reader and check, the single-reply commands. It may use core/, parse/ and
// platform/.
//
// Shared steps of the commands that talk on the control connection.
#pragma once

#include <string>

#include "core/session.h"
#include "core/settings.h"

namespace vanto {

// Sends a request on the control connection unless the run has failed:
// true when sent (a send that would block counts as sent); false with
// ErrorText = `fail_fmt` formatted with the WinSock error number.
bool SendRequest(Session& s, const std::string& request, const char* fail_fmt);

// Logs a request under Debug ("*** " + the text shown) and asks the debug
// prompt with the real request. False (ErrorText set) on No.
bool LogAndConfirm(Session& s, const std::string& request, const std::string& shown);

// Reads one reply chunk and judges it against `expected`:
// 1 = accepted, 0 = keep waiting, -1 = failed (ErrorText set).
int ReadAndCheck(Session& s, const char* expected);

}  // namespace vanto
