// Reading the settings of a run: section [Settings] of the script's own
// settings file and of vanto.ini beside the script.
#pragma once

#include <string>

#include "core/session.h"

namespace vanto {

// An integer setting: the script's own file wins, then vanto.ini, then `def`.
int SettingInt(const Session& s, const char* key, int def);

// A text setting: the script's own file when it has a non-empty value, else
// vanto.ini's (empty when neither has one).
std::string SettingText(const Session& s, const char* key);

// A flag read afresh when it is used: on when either file holds 1.
bool FlagSetting(const Session& s, const char* key);

}  // namespace vanto
