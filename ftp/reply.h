// Reading and judging the server's replies on the control connection.
#pragma once

#include <string>

#include "app/session.h"

namespace vanto {

// One receive of at most 512 bytes on the control connection, logged whole;
// leaves the reply code text ("226 ", or empty when no final reply line was
// seen) in ControlBuffer with ControlBytes = 4. Returns 1, or 0 with
// ErrorText "Error receiving data in FillControlBuffer()", or 2 when an
// encrypted connection had no reply byte to give yet.
int FillControlBuffer(Session& s);

// The number that follows `code` ("213 ") at the start of a line of the
// last receive, as in "213 1048576": false when there is none or its line
// did not arrive whole.
bool ReplyNumber(const Session& s, const char* code, uint64_t& value);

// Judges the code text in ControlBuffer against `expected` ("226 "):
// true with ErrorText empty = accepted; false with ErrorText empty = keep
// waiting; ErrorText set = refused (the server's reply line).
bool CheckFor(Session& s, const char* expected, int length);

// The server's reply line just judged, as the log holds it (its last line,
// line end included); false when the log cannot be read back.
bool LastReplyLine(Session& s, std::string& line);

// The extractions applied to a receive's bytes while a reply to RETR, PASV
// or EPSV is read (public for the fuzz targets).
// ExpectedSize from the first "(number bytes)"; left as it is without one.
void ExtractAnnouncedSize(Session& s, const char* buf, size_t n);
// PassiveAddress from "(h1,h2,h3,h4,p1,p2)"; Reader.PassiveProblem says
// why it cannot be used, or is empty.
void ExtractPassiveAddress(Session& s, const char* buf, size_t n);
// PassiveAddress.port from "(|||port|)"; Reader.PassiveProblem as above.
void ExtractExtendedPassive(Session& s, const char* buf, size_t n);

// Empties the reader's carry-over (a new run; tests).
void ResetReplyReader();

}  // namespace vanto
