// The script parser over arbitrary script text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/session.h"
#include "script/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vanto::Session s;
  s.ScriptText.assign(data, data + size);
  s.ScriptLength = s.ScriptText.size();
  s.ScriptPos = 0;
  for (int n = 0; n < 10000; ++n) {
    const uint64_t before = s.ScriptPos;
    int id = vanto::ParseNextCommand(s);
    if (s.ScriptPos > s.ScriptLength) __builtin_trap();
    if (id == vanto::kCmdNONE && s.ScriptPos == before) break;
    if (s.ScriptPos >= s.ScriptLength && id == vanto::kCmdNONE) break;
    // A transfer without a data connection is read again: count it as ready.
    s.CurrentState.DataPortReady = 1;
  }
  return 0;
}
