#include "core/settings.h"

#include "platform/ini.h"

namespace vanto {

int SettingInt(const Session& s, const char* key, int def) {
  return IniGetInt("Settings", key, IniGetInt("Settings", key, def, s.SettingsPath),
                   s.ScriptSettingsPath);
}

std::string SettingText(const Session& s, const char* key) {
  std::string v = IniGetString("Settings", key, "", s.ScriptSettingsPath);
  return v.empty() ? IniGetString("Settings", key, "", s.SettingsPath) : v;
}

bool FlagSetting(const Session& s, const char* key) {
  return IniGetInt("Settings", key, 0, s.ScriptSettingsPath) == 1 ||
         IniGetInt("Settings", key, 0, s.SettingsPath) == 1;
}

}  // namespace vanto
