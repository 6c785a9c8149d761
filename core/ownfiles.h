// The files a run keeps for itself: the script, the settings files, the
// log, the error log, the statistics file, the run marker and the temporary
// script. A fetch of many files (MGET, MGTC, WGET -SUB) never writes one of
// them, whatever the server lists or the page refers to.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/session.h"

namespace vanto {

// OwnFile and OwnFiles are records of the session (core/session.h).

// The run's own files, as they stand now (taken on the loop's thread).
OwnFiles RunOwnFiles(const Session& s);

// What `path` is among `files` ("the log"), or empty when it is none of
// them. Another spelling of the same file counts: the same name once "."
// and ".." are resolved, the same file (device and inode, links followed),
// or the same name in the same directory (reached by another way).
std::string OwnFileAt(const OwnFiles& files, const std::string& path);

// `path` made absolute (against the current directory) with "//", "." and
// ".." resolved by name.
std::string NormalPath(const std::string& path);

}  // namespace vanto
