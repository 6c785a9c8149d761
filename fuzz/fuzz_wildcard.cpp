// The wildcard matcher: pattern and name split at the first NUL byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "multi/wildcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  const std::string_view pattern = all.substr(0, cut);
  const std::string_view name = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  int r = vanto::WildcardMatch(pattern, name);
  if (r != 0 && r != 1) __builtin_trap();
  // A pattern without wildcards fits only the same name (case ignored).
  if (pattern.find_first_of("*?") == std::string_view::npos && r == 1 &&
      pattern.size() != name.size())
    __builtin_trap();
  return 0;
}
