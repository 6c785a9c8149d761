// Reading and judging the server's replies on the control connection. What
// the reply bytes say is read by the pure parsers of parse/reply_parse.h.
#pragma once

#include <string>

#include "core/session.h"
#include "parse/reply_parse.h"

namespace vanto {

// One receive of at most 512 bytes on the control connection, logged whole;
// leaves the reply code text ("226 ", or empty when no final reply line was
// seen) in ControlBuffer with ControlBytes = 4. Returns 1, or 0 with
// ErrorText "Error receiving data in FillControlBuffer()", or 2 when an
// encrypted connection had no reply byte to give yet.
int FillControlBuffer(Session& s);

// Judges the code text in ControlBuffer against `expected` ("226 "):
// true with ErrorText empty = accepted; false with ErrorText empty = keep
// waiting; ErrorText set = refused (the server's reply line).
bool CheckFor(Session& s, const char* expected, int length);

// The server's reply line just judged, as the log holds it (its last line,
// line end included); false when the log cannot be read back.
bool LastReplyLine(Session& s, std::string& line);

}  // namespace vanto
