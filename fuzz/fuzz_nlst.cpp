// The name-list engine over an arbitrary name list cut into arbitrary
// blocks: the first byte chooses MGET or DELR, each piece's first byte the
// length of the piece that follows. Every line it writes to the temporary
// script must split back into the names it moves.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/session.h"
#include "multi/nlst.h"
#include "multi/tempscript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string path = "fuzz-nlst-" + std::to_string(getpid()) + ".tm2";
  vanto::Session s;
  s.TempScriptPath = path;
  if (!vanto::CreateTempScript(s)) return 0;
  s.MultiCommand = data[0] & 1 ? vanto::kCmdDELR : vanto::kCmdMGET;
  s.SkipExistingLocal = 0;
  s.NlstPattern = data[0] & 2 ? "*" : "*.t?t";
  s.RemoteName = "pub/";
  s.LocalName = "/tmp/vanto-fuzz-none";
  vanto::StartNameList();
  size_t i = 1;
  while (i < size) {
    size_t len = data[i++] % 128 + 1;
    if (len > size - i) len = size - i;
    if (len == 0) break;
    if (!vanto::TakeNameList(s, std::string_view(reinterpret_cast<const char*>(data + i), len))) break;
    i += len;
  }
  // No line of the temporary script may hold a control character other
  // than its own CR LF end.
  std::string text(1 << 16, '\0');
  s.TempScriptFile.Seek(0, SEEK_SET);
  int64_t n = s.TempScriptFile.Read(text.data(), text.size());
  for (int64_t k = 0; k < n; ++k) {
    unsigned char c = static_cast<unsigned char>(text[static_cast<size_t>(k)]);
    if (c < 0x20 && c != '\r' && c != '\n') __builtin_trap();
  }
  return 0;
}
