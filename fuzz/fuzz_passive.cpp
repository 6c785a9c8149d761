// The passive-address (227), extended-passive (229) and announced-size
// extractions. The first byte picks one. The rest is read twice: as it stands,
// where the result must be usable whenever no problem is named, and as the
// values of a well-formed reply placed among the rest's other bytes, which
// must come back exactly.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/session.h"
#include "ftp/reply.h"

namespace {

// The bytes after the values, with every '(' taken out so that they cannot
// open a parenthesis of their own before or after the well-formed one.
std::string Noise(const uint8_t* data, size_t size) {
  std::string out(reinterpret_cast<const char*>(data), size);
  for (char& c : out)
    if (c == '(') c = ' ';
  return out;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int which = data[0] % 3;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  const char* text = reinterpret_cast<const char*>(rest);

  vanto::Session s;
  if (which == 0) {
    vanto::ExtractAnnouncedSize(s, text, n);
  } else if (which == 1) {
    vanto::ExtractPassiveAddress(s, text, n);
    if (s.Reader.PassiveProblem.empty()) Check(s.PassiveAddress.port != 0);
  } else {
    vanto::ExtractExtendedPassive(s, text, n);
    if (s.Reader.PassiveProblem.empty()) Check(s.PassiveAddress.port != 0 && s.PassiveAddress.addr == 0);
  }

  const size_t values = which == 0 ? 8 : which == 1 ? 6 : 3;
  if (n < values) return 0;
  const size_t half = (n - values) / 2;
  const std::string before = Noise(rest + values, half);
  const std::string after = Noise(rest + values + half, n - values - half);
  char middle[96];
  vanto::Session t;
  if (which == 0) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | rest[i];
    v &= (uint64_t{1} << 63) - 1;
    std::snprintf(middle, sizeof middle, "(%llu bytes)", static_cast<unsigned long long>(v));
    const std::string reply = "150 Opening " + before + middle + after;
    vanto::ExtractAnnouncedSize(t, reply.data(), reply.size());
    Check(t.ExpectedSize == v);
  } else if (which == 1) {
    std::snprintf(middle, sizeof middle, "(%u,%u,%u,%u,%u,%u)", rest[0], rest[1], rest[2], rest[3],
                  rest[4], rest[5]);
    const std::string reply = "227 Entering Passive Mode " + before + middle + after;
    vanto::ExtractPassiveAddress(t, reply.data(), reply.size());
    const unsigned port = rest[4] * 256u + rest[5];
    if (port == 0) {
      Check(!t.Reader.PassiveProblem.empty());
    } else {
      const uint32_t host = uint32_t{rest[0]} << 24 | uint32_t{rest[1]} << 16 | uint32_t{rest[2]} << 8 | rest[3];
      Check(t.Reader.PassiveProblem.empty() && t.PassiveAddress.port == port &&
            t.PassiveAddress.addr == htonl(host));
    }
  } else {
    // Any printable delimiter but a digit, which would run into the port.
    char d = static_cast<char>(33 + rest[0] % 94);
    if (d >= '0' && d <= '9') d = '|';
    const unsigned port = rest[1] * 256u + rest[2];
    std::snprintf(middle, sizeof middle, "(%c%c%c%u%c)", d, d, d, port, d);
    const std::string reply = "229 Entering Extended Passive Mode " + before + middle + after;
    vanto::ExtractExtendedPassive(t, reply.data(), reply.size());
    if (port == 0)
      Check(!t.Reader.PassiveProblem.empty());
    else
      Check(t.Reader.PassiveProblem.empty() && t.PassiveAddress.port == port);
  }
  return 0;
}
