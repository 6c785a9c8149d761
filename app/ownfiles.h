// The files a run keeps for itself: the script, the settings files, the
// log, the error log, the statistics file, the run marker and the temporary
// script. A fetch of many files (MGET, MGTC, WGET -SUB) never writes one of
// them, whatever the server lists or the page refers to.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "app/session.h"

namespace vanto {

struct OwnFile {
  std::string what;  // "the log", "the script's settings file", ...
  std::string path;  // absolute, without "." and ".." components
  bool has_id = false;  // the file exists: its device and inode
  dev_t dev = 0;
  ino_t ino = 0;
  bool has_dir = false;  // its directory exists: the directory's device and inode
  dev_t dir_dev = 0;
  ino_t dir_ino = 0;
  std::string base;  // the name in that directory
};

// A copy that another thread (the web fetch worker) may take with it.
using OwnFiles = std::vector<OwnFile>;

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
