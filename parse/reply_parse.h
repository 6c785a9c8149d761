// The parse/ folder holds pure readers of a server's bytes. It may use
// platform/ only; nothing in it keeps state beyond the value it is handed.
//
// What the server's replies say, read from their bytes alone: the reply
// code finder with its carry-over, the passive addresses of 227 and 229, the
// size a retrieve announces, and the number or time that follows a 213.
// Text in, value out: nothing here knows the session, the log or a socket,
// so the fuzz targets and the unit tests call these directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vanto {

// The longest final line of a reply to PASV that is read for its address.
constexpr size_t kMaxFinalLine = 4096;

// What one receive gave the reply code finder.
struct ReplyScan {
  // The code of the final reply line that counts ("226 "), or empty when
  // the bytes so far hold none (or, for a passive reply, its line has not
  // ended yet).
  std::string code;
  // A passive reply's final line came whole: `line` holds it from its code
  // on, line end included; cut one byte over kMaxFinalLine when longer.
  bool line_complete = false;
  std::string line;
};

// The reply code finder of the control connection. It does not assemble
// whole replies: each receive is looked at alone for the code of a final
// reply line, and a carry-over of at most 8 bytes (the last 4 bytes of a
// chunk that completed no reply, plus the first bytes of the next while they
// are joined) finds a line start split across receives. It is kept for the
// whole run, whichever command reads.
class ReplyCodeFinder {
 public:
  // How a receive is read.
  struct Mode {
    // 1xx codes are passed over: the command waits for the end of a
    // transfer (RETR, LIST, NLST, STOR).
    bool skip_preliminary = false;
    // A reply to PASV or EPSV: the final line is taken whole, across
    // receives, before its code counts, so that the address is never read
    // from a line cut short. Nothing after that line is looked at.
    bool whole_final_line = false;
  };
  // Called with each debug trace text, in order.
  using TraceFn = std::function<void(std::string_view)>;

  ReplyScan Take(std::string_view chunk, Mode mode, const TraceFn& trace = {});

  // Forgets the carry-over and any passive line begun (a new connection).
  void Reset();

  const std::string& carry_over() const { return carry_over_; }

 private:
  // Appends the bytes up to and including the first line feed to final_line_
  // (bounded); true when the line feed came.
  bool ContinueFinalLine(std::string_view bytes);

  std::string carry_over_;
  // PASV: the final line while its end has not arrived, and its code.
  std::string final_line_;
  std::string final_code_;
};

// The server's address of a passive reply.
struct PassiveReply {
  // A parenthesis was read: `addr` and `port` hold what the last one said
  // (usable or not). Without one they say nothing.
  bool has_address = false;
  uint32_t addr = 0;  // IPv4, network byte order (0 for a 229 reply)
  uint16_t port = 0;  // host byte order
  // Why the address cannot be used, or empty when it can.
  std::string problem;
};

// "227 ... (h1,h2,h3,h4,p1,p2)": every parenthesis of the line is read; the
// last one wins. The problem names fewer than six numbers, a number outside
// 0 to 255, a number of more than 63 characters, or port 0.
PassiveReply ExtractPassiveAddress(std::string_view line);

// "229 ... (|||port|)", where '|' stands for any printable delimiter the
// server chose; the address is always the control connection's peer. The
// first parenthesis of that form counts.
PassiveReply ExtractExtendedPassive(std::string_view line);

// The whole final line of a reply to PASV (229 when `extended`), as the
// finder hands it on: a line cut at kMaxFinalLine gives no address, only
// the problem.
PassiveReply PassiveFromLine(std::string_view line, bool extended);

// The size a retrieve reply announces: "(2048 bytes)". Only the first
// "(number blank ?y" counts; a negative count gives 0 (unknown). None when
// the text holds no such parenthesis.
std::optional<uint64_t> ExtractAnnouncedSize(std::string_view text);

// The number that follows `code` ("213 ") at the start of a line of
// `chunk`, as in "213 1048576": none when there is none or its line did not
// arrive whole.
std::optional<uint64_t> ReplyNumber(std::string_view chunk, std::string_view code);

// The text that follows "213 " in `chunk`, when its line came whole and
// holds only digits and full stops (an MDTM time), else empty.
std::string TimeReply(std::string_view chunk);

}  // namespace vanto
