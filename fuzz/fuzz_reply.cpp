// The reply code finder with arbitrary server bytes cut at arbitrary places.
// The first byte chooses the command that reads (and with it how 1xx codes
// and a passive reply's final line are taken); each piece's first byte gives
// the length of the piece that follows, and its top bit has the piece read
// by a later plain command instead, as when a reply goes on after its
// command ended. No session, no socket: bytes in, codes out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "parse/reply_parse.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool IsReplyCode(const std::string& c) {
  return c.size() == 4 && c[0] >= '1' && c[0] <= '5' && c[1] >= '0' && c[1] <= '9' && c[2] >= '0' &&
         c[2] <= '9' && c[3] == ' ';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // PASV, RETR, USER, PASS, DELR, LIST.
  static const vanto::ReplyCodeFinder::Mode kModes[] = {
      {.skip_preliminary = false, .whole_final_line = true},
      {.skip_preliminary = true, .whole_final_line = false},
      {}, {}, {},
      {.skip_preliminary = true, .whole_final_line = false},
  };
  const vanto::ReplyCodeFinder::Mode command = kModes[data[0] % 6];
  const bool extended = (data[0] & 0x80) != 0;
  vanto::ReplyCodeFinder finder;
  size_t traced = 0;
  const vanto::ReplyCodeFinder::TraceFn trace = [&traced](std::string_view t) { traced += t.size(); };
  size_t i = 1;
  while (i < size) {
    const bool later = (data[i] & 0x80) != 0;
    size_t len = data[i++] % 64 + 1;
    if (len > size - i) len = size - i;
    if (len == 0) break;
    const vanto::ReplyCodeFinder::Mode mode = later ? vanto::ReplyCodeFinder::Mode{} : command;
    const std::string_view piece(reinterpret_cast<const char*>(data + i), len);
    i += len;
    const vanto::ReplyScan scan = finder.Take(piece, mode, trace);
    Check(finder.carry_over().size() <= 8);
    if (!scan.code.empty()) {
      Check(IsReplyCode(scan.code));
      Check(!mode.skip_preliminary || scan.code[0] != '1');
    }
    Check(scan.line_complete == (mode.whole_final_line && !scan.code.empty()));
    if (scan.line_complete) {
      // The line runs from its code to its line feed, or is cut one byte over the bound.
      Check(scan.line.compare(0, 4, scan.code) == 0);
      Check(scan.line.back() == '\n' ? scan.line.size() <= vanto::kMaxFinalLine + 1
                                     : scan.line.size() == vanto::kMaxFinalLine + 1);
      const vanto::PassiveReply p = vanto::PassiveFromLine(scan.line, extended);
      if (p.problem.empty()) Check(p.has_address && p.port != 0 && (!extended || p.addr == 0));
    }
  }
  return 0;
}
