// The settings files as --check reads them: keys that no run reads (an
// unknown or misspelt key, a key under [STATUS] or in a section that is not
// read, a key of the script's own file put in vanto.ini), keys set twice,
// and values that a run reads otherwise than they look.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/session.h"

namespace vanto {

struct SettingsFinding {
  std::string file;   // the settings file
  uint64_t line = 0;  // from 1; 0: the file as a whole
  std::string text;
};

// Reads vanto.ini (s.SettingsPath) and the script's own settings file
// (s.ScriptSettingsPath); a file that does not exist has nothing to report.
std::vector<SettingsFinding> CheckSettingsFiles(const Session& s);

// The known key nearest to `word` (without regard to case), or empty when
// none is near enough to be meant.
std::string NearestSettingKey(const std::string& word);

// The values a run makes sense of, for the keys that take a number: the
// lowest and highest (a key without an entry takes any text).
struct SettingRange {
  const char* key;
  int lowest;
  int highest;
};
const std::vector<SettingRange>& SettingRanges();

}  // namespace vanto
