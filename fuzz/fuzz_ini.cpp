// The settings reader and writer over an arbitrary file: a write changes
// the key it writes and no other.
#include <strings.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "fuzz-ini-" + std::to_string(getpid()) + ".ini";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  const std::string before_other = vanto::IniGetString("Settings", "LogFile", "<none>", path);
  const std::string before_status = vanto::IniGetString("STATUS", "Other", "<none>", path);
  vanto::IniGetInt("Settings", "TimeOut", 60, path);
  // The walk of --check finds what a read finds: the first "LogFile" of the
  // first [Settings] section.
  auto same = [](const std::string& a, const char* b) {
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
  };
  std::string walked = "<none>";
  bool in_settings = false;
  vanto::IniForEach(path, [&](const vanto::IniLine& l) {
    if (l.kind == vanto::IniLine::Kind::kSection) {
      if (in_settings) return false;
      in_settings = same(l.name, "Settings");
    } else if (l.kind == vanto::IniLine::Kind::kKey && in_settings && same(l.name, "LogFile")) {
      walked = l.value;
      return false;
    }
    return true;
  });
  if (walked != before_other) __builtin_trap();
  if (!vanto::IniWriteString("STATUS", "ExitCode", "Success", path)) return 0;
  if (vanto::IniGetString("STATUS", "ExitCode", "", path) != "Success") __builtin_trap();
  if (vanto::IniGetString("Settings", "LogFile", "<none>", path) != before_other) __builtin_trap();
  if (vanto::IniGetString("STATUS", "Other", "<none>", path) != before_status) __builtin_trap();
  return 0;
}
