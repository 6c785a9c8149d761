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

// The message as stderr shows it: a local path that it names as the script
// wrote it ("Filename=C:\in\x") becomes the Linux path it maps to. The
// error log keeps the message as it is.
std::string ScreenMessage(const Session& s, const std::string& message);

// A local file could not be written or created: `what` ("cannot write"),
// the path and the system's reason go to the log as a "*** " line and are
// kept for the explanation of the failure that follows.
void NoteLocalFileProblem(Session& s, const std::string& what, const std::string& path, int err);
// The same with the whole text given.
void NoteLocalFileProblem(Session& s, const std::string& text);

// The path of an open file descriptor ("the local file" when unknown).
std::string DescriptorPath(int fd);

// A write to the open file `fd` has just failed (errno says why): noted as
// above with the file's path.
void NoteWriteFailure(Session& s, int fd);

// A WinSock error number in plain words ("connection refused").
std::string WinsockReason(int error);

}  // namespace vanto
