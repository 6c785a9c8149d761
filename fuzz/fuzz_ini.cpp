// The settings reader and writer over an arbitrary file: a write changes
// the key it writes and no other.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
  if (!vanto::IniWriteString("STATUS", "ExitCode", "Success", path)) return 0;
  if (vanto::IniGetString("STATUS", "ExitCode", "", path) != "Success") __builtin_trap();
  if (vanto::IniGetString("Settings", "LogFile", "<none>", path) != before_other) __builtin_trap();
  if (vanto::IniGetString("STATUS", "Other", "<none>", path) != before_status) __builtin_trap();
  return 0;
}
