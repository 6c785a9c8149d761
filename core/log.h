// The log file and the error log: unbuffered writes of exactly the bytes
// given, the header line, the debug prompt asked before a request is sent,
// and the notes of local-file problems. The routine that reports a run's
// failure (LogError2) is the event dispatch's, in app/explain.h.
#pragma once

#include <string>
#include <string_view>

#include "core/session.h"

namespace vanto {

constexpr const char* kVersion = "1.5.0";

// Local time as "Www Mmm DD hh:mm:ss yyyy" (two-digit day, no newline).
std::string AsctimeNow();

// Appends to the log file only.
void LogWrite(Session& s, std::string_view text);
// What begins each log line of an extra connection ("[k] "); empty for the
// run's first connection.
std::string LaneTag(const Session& s);
// Appends first to the error log, then to the log file.
void LogBoth(Session& s, std::string_view text);
// Under DebugEx: a trace line to both logs.
inline void Trace(Session& s, std::string_view text) {
  if (s.DebugEx == 1) LogBoth(s, text);
}
// Under Debug: "*** " and the text to both logs.
void DebugLine(Session& s, std::string_view text);


// "*** VANTO v1.5.0 <asctime> - <word>\r\n" to the log file.
void LogHeader(Session& s, const char* word);

// The debug prompt: true to send `request`. Without DebugMessages, true.
// On No, ErrorText becomes "User Selected No to Debug Message\r\n".
bool DebugPrompt(Session& s, const std::string& request, bool www = false);

// What a secret looks like wherever it is shown: logs, error log, stderr,
// the panel, --check.
constexpr const char* kMaskedSecret = "xxxxxxxx";

// An address (or any text holding addresses) with the password of each
// "scheme://user:password@host" replaced by the mask.
std::string MaskedAddress(std::string_view text);

// A request line "PASS secret\r\n" or "ACCT secret\r\n" (any case) with its
// argument replaced by the mask; any other request as it is.
std::string MaskedRequest(std::string_view request);

// A command's argument as it may be shown: the whole argument of PASS and
// ACCT, DIAL's password (its third field), the password of a WGET address
// and the secret of a UDEF PASS or ACCT request replaced by the mask.
std::string MaskedArgument(int command_id, std::string_view argument);

// A local file could not be written or created: `what` ("cannot write"),
// the path and the system's reason go to the log as a "*** " line and are
// kept (LocalFileProblem) for the explanation of the failure that follows.
void NoteLocalFileProblem(Session& s, const std::string& what, const std::string& path, int err);
// The same with the whole text given.
void NoteLocalFileProblem(Session& s, const std::string& text);

// The path of an open file descriptor ("the local file" when unknown).
std::string DescriptorPath(int fd);

// A write to the open file `fd` has just failed (errno says why): noted as
// above with the file's path.
void NoteWriteFailure(Session& s, int fd);

// A system error number in plain words ("no such file or directory").
std::string ErrnoText(int err);

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vanto
