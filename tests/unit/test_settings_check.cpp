// The list of known settings keys (the settings table of --help) and what
// --check makes of a key that is not on it.
#include <gtest/gtest.h>

#include <string>

#include "script/settings_check.h"
#include "core/settings.h"

namespace vanto {
namespace {

const KnownSetting* Known(const std::string& key) {
  for (const KnownSetting& k : KnownSettings())
    if (k.key == key) return &k;
  return nullptr;
}

TEST(KnownSettings, TheHelpTableWithTheFilesOfEachKey) {
  struct Case {
    const char* key;
    const char* files;
  } cases[] = {{"Template", "script"}, {"TimeOut", "both"},     {"AppendLogFile", "flag"},
               {"DialRetry", "script"}, {"StrictScript", "both"}, {"StartDelay", "both"},
               {"550DeleteOverRide", "both"}};
  for (const Case& c : cases) {
    const KnownSetting* k = Known(c.key);
    ASSERT_NE(k, nullptr) << c.key;
    EXPECT_EQ(k->files, c.files) << c.key;
  }
  // Only keys: no word of a description, nor a section name.
  EXPECT_EQ(Known("Drives"), nullptr);
  EXPECT_EQ(Known("Section"), nullptr);
  // A range is given only for a key the program reads.
  for (const SettingRange& r : SettingRanges()) EXPECT_NE(Known(r.key), nullptr) << r.key;
}

TEST(KnownSettings, NearestKeyOfASlip) {
  struct Case {
    const char* word;
    const char* nearest;
  } cases[] = {
      {"Debgu", "Debug"},          {"pasvmod", "PASVMode"},      {"Retires", "Retries"},
      {"TimeOutt", "TimeOut"},     {"DELR550Override", "DELR550OverRide"},
      {"AppendStatsFile", "AppendStatFile"},                     {"Frobnicate", ""},
      {"X", ""},                   {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NearestSettingKey(c.word), c.nearest) << c.word;
}

}  // namespace
}  // namespace vanto
