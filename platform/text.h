// Text from outside (server replies, listed names, file names, script text)
// made safe to show: control characters become visible escapes such as
// "\x1b", so that no received byte can drive the user's terminal.
#pragma once

#include <string>
#include <string_view>

namespace vanto {

enum class Visible {
  kLogFile,  // log files: TAB, CR and LF are kept
  kScreen,   // stderr and the terminal: TAB, LF and CR before LF are kept
  kField,    // one line of the status panel: every control character escaped
};

// `text` with each control character (below 0x20, and DEL 0x7f) that `mode`
// does not keep written as "\x" and two lower-case hex digits. Printable
// bytes and bytes of 0x80 and above are kept as they are.
std::string MakeVisible(std::string_view text, Visible mode);

// Case changed for the ASCII letters only: every other byte stays as it is,
// whatever the locale.
char AsciiLower(char c);
char AsciiUpper(char c);
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
// The same word, whatever the case of its ASCII letters.
bool SameNoCase(std::string_view a, std::string_view b);

}  // namespace vanto
