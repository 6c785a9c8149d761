// The split of a transfer argument into the remote name and the local path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/session.h"
#include "transfer/progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vanto::Session s;
  s.CurrentCommand.Id = vanto::kCmdNLST;  // splits only, opens no file
  s.CurrentCommand.Text.assign(reinterpret_cast<const char*>(data), size);
  if (vanto::SplitTransferArgument(s)) {
    // Each part is taken from the argument (one name alone stands for both).
    if (s.RemoteName.size() > size || s.LocalName.size() > size) __builtin_trap();
  }
  return 0;
}
