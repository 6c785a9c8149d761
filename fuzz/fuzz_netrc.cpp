// The reading of a netrc file's text, with no file: a password given must
// be one that can be sent as it is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ftp/netrc.h"

namespace {

void Check(const std::optional<std::string>& password) {
  if (password && (password->empty() || password->find_first_of(std::string("\r\n\0", 3)) != std::string::npos))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(vanto::NetrcPasswordIn(text, "ftp.example.com", "user"));
  Check(vanto::NetrcPasswordIn(text, "example", ""));
  return 0;
}
