// The netrc reader over an arbitrary file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ftp/netrc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "fuzz-netrc-" + std::to_string(getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  ::chmod(path.c_str(), 0600);
  std::string password, why;
  vanto::NetrcPasswordFrom(path, "ftp.example.com", "user", password, why);
  vanto::NetrcPasswordFrom(path, "example", "", password, why);
  return 0;
}
