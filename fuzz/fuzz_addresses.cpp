// CONN's argument and numeric addresses of both families.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ftp/connect.h"
#include "platform/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string arg(reinterpret_cast<const char*>(data), size);
  std::string host;
  int port = 0;
  // Arguments that do not split are not checked further.
  if (vanto::SplitHostPort(arg, host, port, 21)) {
    vanto::SockAddr a;
    // A host that parses is round-tripped through sockaddr_storage and must come back as the same
    // host with a non-empty dotted form, or the run traps.
    if (vanto::SockAddr::Parse(host, a)) {
      sockaddr_storage ss;
      a.ToSockaddr(ss);
      vanto::SockAddr b = vanto::SockAddr::From(reinterpret_cast<sockaddr*>(&ss));
      if (!a.SameHost(b) || a.Dotted().empty()) __builtin_trap();
    }
  }
  return 0;
}
