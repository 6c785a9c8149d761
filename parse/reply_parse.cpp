// The reading of reply bytes: the code finder and the extractions of the
// replies to PASV, EPSV, RETR, SIZE and MDTM.
#include "parse/reply_parse.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

namespace vanto {

namespace {

// Number texts of the size and address extractions hold at most this many
// characters; a longer token is not taken as a number.
constexpr size_t kMaxToken = 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A reply code text at p: '1'..'5', two digits and a blank. `avail` is the
// number of bytes readable from p.
bool IsReplyCode(const char* p, size_t avail) {
  return avail >= 4 && p[0] >= '1' && p[0] <= '5' && IsDigit(p[1]) && IsDigit(p[2]) && p[3] == ' ';
}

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

bool ReplyCodeFinder::ContinueFinalLine(std::string_view bytes) {
  const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
  size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - bytes.data()) + 1 : bytes.size();
  size_t room = kMaxFinalLine + 1 > final_line_.size() ? kMaxFinalLine + 1 - final_line_.size() : 0;
  final_line_.append(bytes.data(), take < room ? take : room);
  return lf != nullptr;
}

void ReplyCodeFinder::Reset() {
  carry_over_.clear();
  final_line_.clear();
  final_code_.clear();
}

ReplyScan ReplyCodeFinder::Take(std::string_view chunk, Mode mode, const TraceFn& trace) {
  ReplyScan out;
  if (chunk.empty()) return out;
  const auto note = [&trace](const std::string& text) {
    if (trace) trace(text);
  };
  // The passive line is done: it goes out, and the next reply starts afresh.
  const auto finish = [this, &out] {
    out.line_complete = true;
    out.line = std::move(final_line_);
    final_line_.clear();
    final_code_.clear();
  };
  const char* buf = chunk.data();
  const size_t n = chunk.size();
  const bool passive = mode.whole_final_line;
  const bool skip_preliminary = mode.skip_preliminary;
  if (!passive) {
    final_line_.clear();
    final_code_.clear();
  }
  std::string& code = out.code;

  if (passive && !final_code_.empty()) {
    // The final line found earlier goes on in this chunk; its code counts
    // once the line has ended.
    if (ContinueFinalLine(chunk)) {
      code = final_code_;
      finish();
    }
    return out;
  }

  const bool carried = !carry_over_.empty();
  // Where the final line begins: in the carry-over (its part there) or in
  // the chunk.
  std::string line_head;
  size_t line_at = 0;

  // A line feed at the end of the last chunk (or just before it) may start a
  // reply line that goes on in this one.
  if (carried) {
    if (carry_over_.size() > 4) carry_over_.erase(0, carry_over_.size() - 4);
    const size_t carry_len = carry_over_.size();
    note("Carried Over=" + carry_over_ + "\r\n");
    carry_over_.append(buf, n < 4 ? n : 4);
    note("Combined=" + carry_over_ + "\r\n");
    const std::string& joined = carry_over_;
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
    if (!code.empty()) carry_over_.clear();
  }

  // The chunk itself. After a carried tail its first byte continues a line.
  if (code.empty() && n >= 4) {
    for (size_t pos = carried ? 1 : 0; pos + 4 <= n; ++pos) {
      bool line_start = pos == 0 || buf[pos - 1] == '\n';
      if (line_start && Takes(buf + pos, n - pos, skip_preliminary)) {
        code.assign(buf + pos, 4);
        line_at = pos;
        carry_over_.clear();
        break;
      }
    }
  }

  if (code.empty() && n > 4) {
    char last = buf[n - 1];
    if (IsDigit(last) || last == '\n') {
      carry_over_.assign(buf + n - 4, 4);
    } else {
      carry_over_.clear();
    }
    note("Carry Over=" + carry_over_ + "\r\n");
  } else if (code.empty() && !carried && (IsDigit(buf[n - 1]) || buf[n - 1] == '\n')) {
    // A short chunk at a line start (the first bytes of a reply, "22") is
    // kept behind a line feed that stands for that line start, so that the
    // join with the next chunk still finds the code ("\n22" + "0 Ready").
    carry_over_.assign(1, '\n');
    carry_over_.append(buf, n);
  }

  if (passive && !code.empty()) {
    final_line_ = line_head;
    if (ContinueFinalLine(chunk.substr(line_at))) {
      finish();
    } else {
      final_code_ = code;  // reported when the line has ended
      code.clear();
    }
  }
  return out;
}

std::optional<uint64_t> ExtractAnnouncedSize(std::string_view text) {
  const char* buf = text.data();
  const size_t n = text.size();
  for (size_t i = NextParen(buf, n, 0); i < n;) {
    size_t j = i + 1;
    while (j < n && buf[j] != ' ' && buf[j] != ')' && buf[j] != '\0') ++j;
    std::string_view token(buf + i + 1, j - (i + 1));
    if (j < n && buf[j] == ' ' && j + 2 < n && buf[j + 2] == 'y' && token.size() <= kMaxToken) {
      bool negative = false;
      int64_t v = AtolLike(token, &negative);
      // A negative count is no size: it stays unknown (0).
      return negative ? 0 : static_cast<uint64_t>(v);
    }
    i = NextParen(buf, n, j + 1);
  }
  return std::nullopt;
}

PassiveReply ExtractPassiveAddress(std::string_view line) {
  const char* buf = line.data();
  const size_t n = line.size();
  PassiveReply out;
  std::string& problem = out.problem;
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
    out.has_address = true;
    out.addr = htonl(host);
    out.port = static_cast<uint16_t>(static_cast<uint64_t>(v[4]) * 256u + static_cast<uint64_t>(v[5]));
    problem.clear();
    if (present < 6) {
      problem = "No passive address (h1,h2,h3,h4,p1,p2) in the reply to PASV\r\n";
    } else if (too_long) {
      problem = "Passive address in the reply to PASV has a number of more than 63 characters\r\n";
    } else {
      for (int64_t field : v) {
        if (field < 0 || field > 255) {
          char text[96];
          std::snprintf(text, sizeof text,
                        "Passive address in the reply to PASV has the number %" PRId64 ", not 0 to 255\r\n",
                        field);
          problem = text;
          break;
        }
      }
      if (problem.empty() && v[4] == 0 && v[5] == 0)
        problem = "Passive address in the reply to PASV has port 0\r\n";
    }
    i = NextParen(buf, n, j);
  }
  return out;
}

PassiveReply ExtractExtendedPassive(std::string_view line) {
  const char* buf = line.data();
  const size_t n = line.size();
  PassiveReply out;
  out.problem = "No passive port (|||port|) in the reply to EPSV\r\n";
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
      out.problem = "Passive port in the reply to EPSV is not 1 to 65535\r\n";
      return out;
    }
    out.has_address = true;
    out.addr = 0;
    out.port = static_cast<uint16_t>(port);
    out.problem.clear();
    return out;
  }
  return out;
}

PassiveReply PassiveFromLine(std::string_view line, bool extended) {
  if (line.size() > kMaxFinalLine) {
    PassiveReply out;
    char text[64];
    std::snprintf(text, sizeof text, "Reply to PASV longer than %zu bytes\r\n", kMaxFinalLine);
    out.problem = text;
    return out;
  }
  return extended ? ExtractExtendedPassive(line) : ExtractPassiveAddress(line);
}

std::optional<uint64_t> ReplyNumber(std::string_view c, std::string_view code) {
  for (size_t at = 0; at < c.size();) {
    const size_t end = c.find('\n', at);
    if (c.substr(at, code.size()) != code) {
      at = end == std::string_view::npos ? c.size() : end + 1;
      continue;
    }
    size_t i = at + code.size();
    uint64_t v = 0;
    size_t digits = 0;
    while (i < c.size() && c[i] >= '0' && c[i] <= '9' && digits < 19) {
      v = v * 10 + static_cast<uint64_t>(c[i] - '0');
      ++i;
      ++digits;
    }
    // The whole line must be in: a number cut by the end of the receive
    // would be a smaller one.
    if (digits == 0 || c.find('\n', i) == std::string_view::npos) return std::nullopt;
    if (i < c.size() && c[i] != '\r' && c[i] != '\n' && c[i] != ' ') return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::string TimeReply(std::string_view c) {
  for (size_t at = 0; at < c.size();) {
    const size_t end = c.find('\n', at);
    if (end == std::string_view::npos) return {};
    if (c.substr(at, 4) == "213 ") {
      std::string v(c.substr(at + 4, end - at - 4));
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
      if (v.empty() || v.size() > 32 || v.find_first_not_of("0123456789.") != std::string::npos)
        return {};
      return v;
    }
    at = end + 1;
  }
  return {};
}

}  // namespace vanto
