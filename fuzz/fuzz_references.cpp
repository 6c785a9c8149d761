// The web fetch's scan of a page for references, and the address helpers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/references.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  vanto::PageReference ref;
  for (int n = 0; n < 100000 && vanto::NextReference(page, pos, ref); ++n) {
    if (pos > page.size()) __builtin_trap();
  }
  vanto::CrackUrl(page);
  vanto::BasePath(page);
  return 0;
}
