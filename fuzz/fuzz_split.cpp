// The split of a transfer argument into the remote name and the local path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "transfer/progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string arg(reinterpret_cast<const char*>(data), size);
  std::string remote, local;
  if (vanto::SplitNames(arg, remote, local)) {
    // One name alone stands for both; else the argument is the two parts
    // with the one separator between them.
    const bool alone = remote == arg && local == arg;
    const bool parted = remote.size() + 1 + local.size() == size && arg.starts_with(remote) &&
                        arg.ends_with(local);
    if (!alone && !parted) __builtin_trap();
  }
  return 0;
}
