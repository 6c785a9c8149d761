// The reader of the temporary script that the multi-file commands write,
// over an arbitrary file: each line read must lie within the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/session.h"
#include "multi/tempscript.h"
#include "script/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "fuzz-tempscript-" + std::to_string(getpid()) + ".tm2";
  vanto::Session s;
  s.TempScriptPath = path;
  if (!vanto::CreateTempScript(s)) return 0;
  if (!vanto::AppendTempScript(s, std::string_view(reinterpret_cast<const char*>(data), size)))
    return 0;
  s.TempScriptFile.Seek(0, SEEK_SET);
  s.TempScriptActive = 1;
  s.PASVMode = size > 0 && (data[0] & 1);
  for (int n = 0; n < 100000 && s.TempScriptActive == 1; ++n) {
    vanto::ParseNextCommand(s);
    if (s.CurrentCommand.Text.size() > size) __builtin_trap();
    if (s.TempScriptOffset < 0 || static_cast<uint64_t>(s.TempScriptOffset) > size + 1) __builtin_trap();
    if (s.CurrentCommand.Id == vanto::kCmdNLST) break;  // NLST would append the names that follow
  }
  s.TempScriptFile.Close();
  ::unlink(path.c_str());
  return 0;
}
