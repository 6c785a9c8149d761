// The passive-address (227), extended-passive (229) and announced-size
// extractions, and the number (SIZE) and time (MDTM) of a 213 reply. The
// first byte picks one. The rest is read twice: as it stands, where the
// result must be usable whenever no problem is named, and as the values of
// a well-formed reply placed among the rest's other bytes, which must come
// back exactly.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "parse/reply_parse.h"

namespace {

// The bytes after the values, with every '(' taken out so that they cannot
// open a parenthesis of their own before or after the well-formed one.
std::string Noise(const uint8_t* data, size_t size) {
  std::string out(reinterpret_cast<const char*>(data), size);
  for (char& c : out)
    if (c == '(') c = ' ';
  return out;
}

// The same for a line of its own before a 213 line: no line feed in it.
std::string LineNoise(const uint8_t* data, size_t size) {
  std::string out = Noise(data, size);
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int which = data[0] % 5;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  const std::string_view text(reinterpret_cast<const char*>(rest), n);

  if (which == 0) {
    vanto::ExtractAnnouncedSize(text);
  } else if (which == 1) {
    const vanto::PassiveReply p = vanto::ExtractPassiveAddress(text);
    if (p.problem.empty()) Check(p.has_address && p.port != 0);
  } else if (which == 2) {
    const vanto::PassiveReply p = vanto::ExtractExtendedPassive(text);
    if (p.problem.empty()) Check(p.has_address && p.port != 0 && p.addr == 0);
  } else if (which == 3) {
    vanto::ReplyNumber(text, "213 ");
  } else {
    const std::string t = vanto::TimeReply(text);
    Check(t.size() <= 32 && t.find_first_not_of("0123456789.") == std::string::npos);
  }

  const size_t values = which == 0 || which == 3 ? 8 : which == 1 ? 6 : which == 2 ? 3 : 14;
  if (n < values) return 0;
  const size_t half = (n - values) / 2;
  const std::string before = Noise(rest + values, half);
  const std::string after = Noise(rest + values + half, n - values - half);
  char middle[96];
  if (which == 0 || which == 3) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | rest[i];
    v &= (uint64_t{1} << 63) - 1;
    if (which == 0) {
      std::snprintf(middle, sizeof middle, "(%llu bytes)", static_cast<unsigned long long>(v));
      const std::string reply = "150 Opening " + before + middle + after;
      Check(vanto::ExtractAnnouncedSize(reply) == v);
    } else {
      std::snprintf(middle, sizeof middle, "213 %llu\r\n", static_cast<unsigned long long>(v));
      const std::string reply = "211-" + LineNoise(rest + values, half) + "\r\n" + middle + after;
      Check(vanto::ReplyNumber(reply, "213 ") == v);
    }
  } else if (which == 1) {
    std::snprintf(middle, sizeof middle, "(%u,%u,%u,%u,%u,%u)", rest[0], rest[1], rest[2], rest[3],
                  rest[4], rest[5]);
    const std::string reply = "227 Entering Passive Mode " + before + middle + after;
    const vanto::PassiveReply p = vanto::ExtractPassiveAddress(reply);
    const unsigned port = rest[4] * 256u + rest[5];
    if (port == 0) {
      Check(!p.problem.empty());
    } else {
      const uint32_t host = uint32_t{rest[0]} << 24 | uint32_t{rest[1]} << 16 | uint32_t{rest[2]} << 8 | rest[3];
      Check(p.problem.empty() && p.has_address && p.port == port && p.addr == htonl(host));
    }
  } else if (which == 2) {
    // Any printable delimiter but a digit, which would run into the port.
    char d = static_cast<char>(33 + rest[0] % 94);
    if (d >= '0' && d <= '9') d = '|';
    const unsigned port = rest[1] * 256u + rest[2];
    std::snprintf(middle, sizeof middle, "(%c%c%c%u%c)", d, d, d, port, d);
    const std::string reply = "229 Entering Extended Passive Mode " + before + middle + after;
    const vanto::PassiveReply p = vanto::ExtractExtendedPassive(reply);
    if (port == 0)
      Check(!p.problem.empty());
    else
      Check(p.problem.empty() && p.port == port);
  } else {
    // An MDTM time: fourteen digits, and the milliseconds when the value's
    // first byte is odd.
    std::string time;
    for (size_t i = 0; i < 14; ++i) time += static_cast<char>('0' + rest[i] % 10);
    if (rest[0] & 1) time += "." + std::to_string(rest[13] % 10) + std::to_string(rest[12] % 10);
    const std::string reply = "211-" + LineNoise(rest + values, half) + "\r\n213 " + time + "\r\n" + after;
    Check(vanto::TimeReply(reply) == time);
  }
  return 0;
}
