// The settings registry and the settings reader of a run: every key the
// program reads, with the files it is read from and its line in --help (one
// table), and section [Settings] of the script's own settings file and of
// vanto.ini beside the script.
#pragma once

#include <string>
#include <vector>

#include "core/session.h"

namespace vanto {

// An integer setting: the script's own file wins, then vanto.ini, then `def`.
int SettingInt(const Session& s, const char* key, int def);

// A text setting: the script's own file when it has a non-empty value, else
// vanto.ini's (empty when neither has one).
std::string SettingText(const Session& s, const char* key);

// A flag read afresh when it is used: on when either file holds 1.
bool FlagSetting(const Session& s, const char* key);

// The settings table of --help: a heading, then one row per key (the key,
// the files it is read from, its default and what it does), continued on
// lines that start with blanks. A new setting is a row here.
const char* SettingsUsage();

// A settings key that the program reads, and the files it is read from:
// "both", "flag" or "script" (the script's own settings file only).
struct KnownSetting {
  std::string key;
  std::string files;
};
// Every settings key, from the settings table of --help (the one list).
const std::vector<KnownSetting>& KnownSettings();

}  // namespace vanto
