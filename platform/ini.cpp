// Placeholder until the INI reader lands.
#include "platform/ini.h"

namespace vanto {
std::optional<std::string> IniLookup(const std::string&, const std::string&, const std::string&) {
  return std::nullopt;
}
std::string IniGetString(const std::string& section, const std::string& key, const std::string& def,
                         const std::string& file) {
  auto v = IniLookup(section, key, file);
  return v ? *v : def;
}
int IniGetInt(const std::string&, const std::string&, int def, const std::string&) { return def; }
bool IniWriteString(const std::string&, const std::string&, const std::string&, const std::string&) {
  return false;
}
}  // namespace vanto
