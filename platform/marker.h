// The run marker of a script: a file named by the script's settings path +
// ".lock", held with a shared lock while any run of the script lasts (an
// exclusive one for "SingleRun"). The last run to end removes it. When the
// script's directory takes no new files, the marker stands in a private
// runtime directory instead (see PrivateRuntimeDir).
#pragma once

#include <string>

#include "platform/files.h"

namespace vanto {

// A marker held: its open file (the lock goes with it) and where it stands.
struct HeldMarker {
  File file;
  std::string path;
};

// Takes the marker of the script whose settings file is `settings_path`.
// A marker that someone holds exclusively is waited for (a few seconds),
// unless `exclusive` is asked, which never waits. Without a file (not
// valid), with the reason in `why`, when it cannot be taken.
HeldMarker TakeRunMarker(const std::string& settings_path, bool exclusive, std::string* why);

// Gives a held marker up (closing `file`): the last run of the script to
// end removes it at `path`. False when it should have been removed and
// could not be.
bool ReleaseRunMarker(File& file, const std::string& path);

}  // namespace vanto
