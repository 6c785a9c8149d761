/*
 * Rewrites outside text so that control characters show as "\x" escapes, keeping per mode only the
 * layout characters it allows, and changes or compares ASCII letter case regardless of locale.
 * MakeVisible tests each byte with IsControl, then asks Keeps whether the mode lets it through.
 */
#include "platform/text.h"

namespace vanto {
namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Takes the whole text and index because kScreen keeps CR only when LF follows: "a\r\nb" stays,
// "a\rb" becomes "a\x0db".
bool Keeps(Visible mode, std::string_view text, size_t i) {
  const char c = text[i];
  switch (mode) {
    case Visible::kLogFile:
      return c == '\t' || c == '\r' || c == '\n';
    case Visible::kScreen:
      // A lone CR would let the text overwrite what the line already shows.
      return c == '\t' || c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    case Visible::kField:
      return false;
  }
  return false;
}

}  // namespace

std::string MakeVisible(std::string_view text, Visible mode) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!IsControl(c) || Keeps(mode, text, i)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // ESC 0x1b gives high nibble 1 and low nibble 11, so "\x1b".
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  // Length mismatch ends early; bytes of 0x80 and above must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace vanto
