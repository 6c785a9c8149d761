// The reply reader and the reply check of the control connection.
//
// The reader does one receive per call and looks only for the code of a
// final reply line ("226 "); it does not assemble whole replies. A 4-byte
// carry-over kept between calls finds a line start split across receives.
#include "ftp/reply.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "app/log.h"
#include "multi/outcome.h"
#include "script/command_table.h"
#include "platform/terminal.h"

namespace vanto {

namespace {

// The reader's only state between calls: at most 8 characters (the last 4
// bytes of a chunk that completed no reply, plus the first bytes of the next
// one while they are joined). Kept for the whole run, whichever command reads.
std::string g_carry_over;

// Number texts of the size and address extractions hold at most this many
// characters; a longer token is not taken as a number.
constexpr size_t kMaxToken = 63;

// The most a reply may take before a command has the answer it waits for:
// a server that never ends its reply must not keep the run alive for ever.
constexpr uint64_t kMaxReplyBytes = uint64_t{1} << 20;

// The longest final line of a reply to PASV that is read for its address.
constexpr size_t kMaxFinalLine = 4096;

// How much of the log file's end the check reads back to find the last line.
constexpr int64_t kReadBackWindow = 4096;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A reply code text at p: '1'..'5', two digits and a blank. `avail` is the
// number of bytes readable from p.
bool IsReplyCode(const char* p, size_t avail) {
  return avail >= 4 && p[0] >= '1' && p[0] <= '5' && IsDigit(p[1]) && IsDigit(p[2]) && p[3] == ' ';
}

// Commands whose 1xx replies are passed over: they wait for the end of a
// transfer (STOR also stands for APPE and STOU).
bool SkipsPreliminary(int id) { return Command(id).waits_for_end; }

bool Takes(const char* p, size_t avail, bool skip_preliminary) {
  return IsReplyCode(p, avail) && !(skip_preliminary && p[0] == '1');
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a number the way atol does: leading white space, an optional sign,
// then decimal digits up to the first other character; nothing gives 0.
// Values beyond the 64-bit range saturate instead of overflowing.
int64_t AtolLike(std::string_view t, bool* negative_out = nullptr) {
  size_t i = 0;
  while (i < t.size() && IsSpace(t[i])) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t v = 0;
  for (; i < t.size() && IsDigit(t[i]); ++i) {
    uint64_t d = static_cast<uint64_t>(t[i] - '0');
    if (v > (limit - d) / 10) {
      v = limit;
      while (i < t.size() && IsDigit(t[i])) ++i;
      break;
    }
    v = v * 10 + d;
  }
  if (negative_out) *negative_out = negative && v != 0;
  if (!negative) return static_cast<int64_t>(v);
  if (v == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(v);
}

// The position of the next opening parenthesis at or after `from`, or `n`.
size_t NextParen(const char* buf, size_t n, size_t from) {
  while (from < n && buf[from] != '(') ++from;
  return from < n ? from : n;
}

}  // namespace

// The size a retrieve reply announces: "(2048 bytes)". Only the first
// "(number blank ?y" counts; other parenthesised tokens are passed over.
void ExtractAnnouncedSize(Session& s, const char* buf, size_t n) {
  for (size_t i = NextParen(buf, n, 0); i < n;) {
    size_t j = i + 1;
    while (j < n && buf[j] != ' ' && buf[j] != ')' && buf[j] != '\0') ++j;
    std::string_view token(buf + i + 1, j - (i + 1));
    if (j < n && buf[j] == ' ' && j + 2 < n && buf[j + 2] == 'y' && token.size() <= kMaxToken) {
      bool negative = false;
      int64_t v = AtolLike(token, &negative);
      // A negative count is no size: it stays unknown (0).
      s.ExpectedSize = negative ? 0 : static_cast<uint64_t>(v);
      return;
    }
    i = NextParen(buf, n, j + 1);
  }
}

// The server address of a passive-mode reply: "(h1,h2,h3,h4,p1,p2)". Every
// parenthesis in the line is read; the last one wins. Beside the address it
// leaves in Reader.PassiveProblem why that address cannot be used (fewer than
// six numbers, a number outside 0 to 255, port 0), or nothing.
void ExtractPassiveAddress(Session& s, const char* buf, size_t n) {
  std::string& problem = s.Reader.PassiveProblem;
  problem = "No passive address (h1,h2,h3,h4,p1,p2) in the reply to PASV\r\n";
  for (size_t i = NextParen(buf, n, 0); i < n;) {
    size_t j = i + 1;
    int64_t v[6] = {};
    int present = 0;  // fields read before the closing parenthesis
    bool closed = false;
    bool too_long = false;
    for (int64_t& field : v) {
      size_t start = j < n ? j : n;
      if (j < n && !closed) ++present;
      size_t end = start;
      while (end < n && buf[end] != ',' && buf[end] != ' ' && buf[end] != ')' && buf[end] != '\0') {
        ++end;
      }
      std::string_view text(buf + start, end - start);
      if (text.size() > kMaxToken) too_long = true;
      field = text.size() <= kMaxToken ? AtolLike(text) : 0;
      if (end < n && buf[end] == ')') closed = true;
      j = end + 1;  // the next field begins after the character that ended this one
    }
    uint32_t host = (static_cast<uint32_t>(v[0] & 0xFF) << 24) | (static_cast<uint32_t>(v[1] & 0xFF) << 16) |
                    (static_cast<uint32_t>(v[2] & 0xFF) << 8) | static_cast<uint32_t>(v[3] & 0xFF);
    s.PassiveAddress.addr = htonl(host);
    s.PassiveAddress.port =
        static_cast<uint16_t>(static_cast<uint64_t>(v[4]) * 256u + static_cast<uint64_t>(v[5]));
    problem.clear();
    if (present < 6) {
      problem = "No passive address (h1,h2,h3,h4,p1,p2) in the reply to PASV\r\n";
    } else if (too_long) {
      problem = "Passive address in the reply to PASV has a number of more than 63 characters\r\n";
    } else {
      for (int64_t field : v) {
        if (field < 0 || field > 255) {
          problem = Format("Passive address in the reply to PASV has the number %" PRId64
                           ", not 0 to 255\r\n", field);
          break;
        }
      }
      if (problem.empty() && v[4] == 0 && v[5] == 0)
        problem = "Passive address in the reply to PASV has port 0\r\n";
    }
    i = NextParen(buf, n, j);
  }
}

// The server's port of an extended passive reply: "(|||port|)", where '|'
// stands for any printable delimiter the server chose. The address is
// always the control connection's peer. The first parenthesis of that form
// counts; Reader.PassiveProblem says why none could be used.
void ExtractExtendedPassive(Session& s, const char* buf, size_t n) {
  std::string& problem = s.Reader.PassiveProblem;
  problem = "No passive port (|||port|) in the reply to EPSV\r\n";
  for (size_t i = NextParen(buf, n, 0); i < n; i = NextParen(buf, n, i + 1)) {
    if (i + 4 >= n) break;
    char d = buf[i + 1];
    if (d < 33 || d > 126 || buf[i + 2] != d || buf[i + 3] != d) continue;
    size_t j = i + 4;
    uint32_t port = 0;
    size_t digits = 0;
    while (j < n && buf[j] >= '0' && buf[j] <= '9' && digits < 6) {
      port = port * 10 + static_cast<uint32_t>(buf[j] - '0');
      ++digits;
      ++j;
    }
    if (digits == 0 || j + 1 >= n || buf[j] != d || buf[j + 1] != ')') continue;
    if (port < 1 || port > 65535) {
      problem = "Passive port in the reply to EPSV is not 1 to 65535\r\n";
      return;
    }
    s.PassiveAddress.addr = 0;
    s.PassiveAddress.port = static_cast<uint16_t>(port);
    problem.clear();
    return;
  }
}

namespace {

// PASV: the final reply line is taken whole, across receives, before its code
// counts, so that the address is never read from a line cut short. Appends
// the bytes up to and including the first line feed; true when it came.
// A line beyond kMaxFinalLine is kept cut, one byte over the bound.
bool ContinueFinalLine(ReplyReaderState& r, const char* p, size_t len) {
  const void* lf = std::memchr(p, '\n', len);
  size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p) + 1 : len;
  size_t room = kMaxFinalLine + 1 > r.FinalLine.size() ? kMaxFinalLine + 1 - r.FinalLine.size() : 0;
  r.FinalLine.append(p, take < room ? take : room);
  return lf != nullptr;
}

// The final line of a reply to PASV is complete: its address is read.
void FinishFinalLine(Session& s) {
  ReplyReaderState& r = s.Reader;
  if (r.FinalLine.size() > kMaxFinalLine) {
    r.PassiveProblem = Format("Reply to PASV longer than %zu bytes\r\n", kMaxFinalLine);
  } else if (r.Extended) {
    ExtractExtendedPassive(s, r.FinalLine.data(), r.FinalLine.size());
  } else {
    ExtractPassiveAddress(s, r.FinalLine.data(), r.FinalLine.size());
  }
  r.FinalLine.clear();
  r.FinalCode.clear();
}

// The last line of the log file, line end included, or false when the log
// cannot be read back. Leaves the log positioned at its end.
bool LastLogLine(Session& s, std::string& line) {
  if (!s.LogFile.valid()) return false;
  if (s.LogFile.Seek(-kReadBackWindow, SEEK_END) < 0 && s.LogFile.Seek(0, SEEK_SET) < 0) {
    s.LogFile.Seek(0, SEEK_END);
    return false;
  }
  std::string buf(static_cast<size_t>(kReadBackWindow), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    int64_t r = s.LogFile.Read(buf.data() + got, buf.size() - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  s.LogFile.Seek(0, SEEK_END);
  if (got < 2) return false;
  // Backwards from the next-to-last byte: the last byte is the line's own end.
  size_t i = got - 2;
  while (i > 0 && buf[i] != '\n') --i;
  line.assign(buf, i + 1, got - (i + 1));
  return true;
}

}  // namespace

bool LastReplyLine(Session& s, std::string& line) { return LastLogLine(s, line); }

void ResetReplyReader() { g_carry_over.clear(); }

bool ReplyNumber(const Session& s, const char* code, uint64_t& value) {
  const std::string& c = s.Reader.LastChunk;
  for (size_t at = 0; at < c.size();) {
    const size_t end = c.find('\n', at);
    if (c.compare(at, 4, code) != 0) {
      at = end == std::string::npos ? c.size() : end + 1;
      continue;
    }
    size_t i = at + 4;
    uint64_t v = 0;
    size_t digits = 0;
    while (i < c.size() && c[i] >= '0' && c[i] <= '9' && digits < 19) {
      v = v * 10 + static_cast<uint64_t>(c[i] - '0');
      ++i;
      ++digits;
    }
    // The whole line must be in: a number cut by the end of the receive
    // would be a smaller one.
    if (digits == 0 || c.find('\n', i) == std::string::npos) return false;
    if (i < c.size() && c[i] != '\r' && c[i] != '\n' && c[i] != ' ') return false;
    value = v;
    return true;
  }
  return false;
}

int FillControlBuffer(Session& s) {
  s.IdleSeconds = 0;
  int64_t got = s.Socket.Control.Recv(s.ControlBuffer, kControlBlock);
  s.ControlBytes = static_cast<int>(got);
  // An encrypted connection may be readable with no reply byte yet (a part
  // of a record, a session ticket): nothing has arrived.
  if (got == SOCKET_ERROR && s.Socket.Control.LastError() == WSAEWOULDBLOCK && s.Socket.Control.Encrypted())
    return 2;
  if (got == SOCKET_ERROR || got <= 0) {
    std::string problem = s.Socket.Control.StreamProblem();
    Fail(s, FailKind::kControlLost,
         "Error receiving data in FillControlBuffer()" + (problem.empty() ? "" : ": " + problem + "\r\n"));
    s.Failure.role = SocketRole::kControl;
    s.Failure.tls = !problem.empty();
    return 0;
  }
  const size_t n = static_cast<size_t>(got);
  const char* buf = s.ControlBuffer;
  LogWrite(s, std::string_view(buf, n));

  ReplyReaderState& r = s.Reader;
  r.LastChunk.assign(buf, n);
  r.BytesWaiting += n;
  if (r.BytesWaiting > kMaxReplyBytes) {
    return Fail(s, FailKind::kOther,
                Format("Reply from the server too long: more than %" PRIu64
                       " bytes without the reply the command waits for\r\n",
                       kMaxReplyBytes));
  }

  const bool passive = s.CurrentCommand.Id == kCmdPASV;
  if (!passive) {
    r.FinalLine.clear();
    r.FinalCode.clear();
  }
  const bool skip_preliminary = SkipsPreliminary(s.CurrentCommand.Id);
  std::string code;

  if (passive && !r.FinalCode.empty()) {
    // The final line found earlier goes on in this chunk; its code counts
    // once the line has ended. Nothing after that line is looked at.
    if (ContinueFinalLine(r, buf, n)) {
      code = r.FinalCode;
      FinishFinalLine(s);
    }
  } else {
    const bool carried = !g_carry_over.empty();
    // Where the final line begins: in the carry-over (its index there) or in
    // the chunk.
    std::string line_head;
    size_t line_at = 0;

    // A line feed at the end of the last chunk (or just before it) may start a
    // reply line that goes on in this one.
    if (carried) {
      if (g_carry_over.size() > 4) g_carry_over.erase(0, g_carry_over.size() - 4);
      const size_t carry_len = g_carry_over.size();
      Trace(s, "Carried Over=" + g_carry_over + "\r\n");
      g_carry_over.append(buf, n < 4 ? n : 4);
      Trace(s, "Combined=" + g_carry_over + "\r\n");
      const std::string& joined = g_carry_over;
      for (size_t pos = 0; pos < 4 && pos < joined.size(); ++pos) {
        if (joined[pos] != '\n') continue;
        size_t at = pos + 1;
        if (Takes(joined.data() + at, joined.size() - at, skip_preliminary)) {
          code.assign(joined, at, 4);
          if (at < carry_len) {
            line_head.assign(joined, at, carry_len - at);
          } else {
            line_at = at - carry_len;
          }
          break;
        }
      }
      if (!code.empty()) g_carry_over.clear();
    }

    // The chunk itself. After a carried tail its first byte continues a line.
    if (code.empty() && n >= 4) {
      for (size_t pos = carried ? 1 : 0; pos + 4 <= n; ++pos) {
        bool line_start = pos == 0 || buf[pos - 1] == '\n';
        if (line_start && Takes(buf + pos, n - pos, skip_preliminary)) {
          code.assign(buf + pos, 4);
          line_at = pos;
          g_carry_over.clear();
          break;
        }
      }
    }

    if (code.empty() && n > 4) {
      char last = buf[n - 1];
      if (IsDigit(last) || last == '\n') {
        g_carry_over.assign(buf + n - 4, 4);
      } else {
        g_carry_over.clear();
      }
      Trace(s, "Carry Over=" + g_carry_over + "\r\n");
    } else if (code.empty() && !carried && (IsDigit(buf[n - 1]) || buf[n - 1] == '\n')) {
      // A short chunk at a line start (the first bytes of a reply, "22") is
      // kept behind a line feed that stands for that line start, so that the
      // join with the next chunk still finds the code ("\n22" + "0 Ready").
      g_carry_over.assign(1, '\n');
      g_carry_over.append(buf, n);
    }

    if (passive && !code.empty()) {
      r.FinalLine = line_head;
      if (ContinueFinalLine(r, buf + line_at, n - line_at)) {
        FinishFinalLine(s);
      } else {
        r.FinalCode = code;  // reported when the line has ended
        code.clear();
      }
    }
  }

  if (s.CurrentCommand.Id == kCmdRETR && s.ExpectedSize == 0) ExtractAnnouncedSize(s, buf, n);

  Trace(s, "string=" + code + "\r\n");
  s.ControlBytes = 4;
  code.copy(s.ControlBuffer, code.size());
  s.ControlBuffer[code.size()] = '\0';
  return 1;
}

namespace {

bool Judge(Session& s, const char* expected, int length) {
  if (length >= 0 && static_cast<size_t>(length) <= kControlBlock) s.ControlBuffer[length] = '\0';
  s.ControlBuffer[kControlBlock] = '\0';
  s.IdleSeconds = 0;
  const std::string received(s.ControlBuffer);
  s.Reader.LastCode = received;
  const std::string want(expected ? expected : "");
  const int id = s.CurrentCommand.Id;

  Trace(s, "buffer2=" + received + "\r\n");
  Trace(s, "beginning of CheckFor()\r\n");

  bool result = false;
  bool refused_or_tolerated = false;
  bool refused = false;
  if (!received.empty() && (received[0] == '4' || received[0] == '5') && received.size() >= 4 &&
      received[3] == ' ') {
    refused_or_tolerated = true;
    // A 550 inside a generated script skips the file: a retrieve's, or the
    // store request of a multiple put (which goes on with its other files
    // and then ends the run with Failure). The store's own SIZE, REST and
    // rename requests are not skipped, nor is the delete that
    // "DeleteAfterGet" sends after a retrieve: a refusal there fails.
    const bool store_step = id == kCmdSTOR && (s.Store.ResumeStep != StoreResumeStep::Idle ||
                                               s.Store.RenameStep != StoreRenameStep::Idle);
    const bool after_get = DeletingAfterGet(s);
    if (received == "550 " && s.SavedCommandCount != 0 && !store_step && !after_get) {
      if (s.DeleteOverRide550 == 0 && id == kCmdDELR) {
        ShowMessage(
            "You have received a 550 error during a remote delete.\r\n"
            "This error can be avoided, please see the documentation.\r\n",
            "VANTO");
        Fail(s, FailKind::kReply, "550 error during a remote delete");
        s.Failure.reply = received;
        return false;
      }
      s.Reply550 = 1;
      return true;
    }
    if (s.DELR550OverRide == 1 && id == kCmdDELR && !after_get) return true;
    if (s.DirCmdCanDoNothing == 1 && (id == kCmdMDIR || id == kCmdRDIR)) return true;
    if (id == kCmdPASS && received == "530 " && s.Reply530Count < 2) {
      ++s.Reply530Count;
      result = true;
      // Kept to name the cause when a command that needs the login comes.
      std::string line;
      if (LastLogLine(s, line)) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        s.LoginRefusal = line;
      } else {
        s.LoginRefusal = "530";
      }
    } else {
      s.ErrorText = received;
      refused = true;
    }
  }

  if (!received.empty() && !refused_or_tolerated) {
    if (want == "226 " && received == "250 ") result = true;
    if (want == "331 " && received == "230 ") {
      result = true;
      ReachLogin(s, LoginState::LoggedIn);
    }
    if (want == "200 " && received == "250 ") result = true;
    if (want == "250 " && received == "200 ") result = true;
    if (want == "230 " && received == "332 " && id == kCmdPASS) result = true;
    if (want == "250 " && received == "257 " && id == kCmdRDIR) result = true;
    if (want == received) {
      result = true;
      if (id == kCmdPASS) s.Reply530Count = 0;
    }
  }

  // A refusal is reported with the server's own reply line: the reader has
  // logged it, so it is the log file's last line.
  if (!result && !s.ErrorText.empty() && s.ErrorText.size() <= 4) {
    std::string line;
    if (LastLogLine(s, line)) s.ErrorText = line;
  }
  if (refused) {
    Fail(s, FailKind::kReply, std::move(s.ErrorText));
    s.Failure.reply = received;
  }
  Trace(s, result ? "end of CheckFor() TRUE\r\n" : "end of CheckFor() FALSE\r\n");
  s.ControlBuffer[0] = '\0';
  return result;
}

}  // namespace

bool CheckFor(Session& s, const char* expected, int length) {
  bool accepted = Judge(s, expected, length);
  // The command has its answer: the next reply is measured afresh.
  if (accepted) s.Reader.BytesWaiting = 0;
  return accepted;
}

}  // namespace vanto
