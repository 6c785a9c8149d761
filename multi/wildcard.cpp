#include "multi/wildcard.h"

#include <cctype>
#include <string>

#include "core/log.h"

namespace vanto {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int WildcardMatch(std::string_view pattern, std::string_view name, Session& s) {
  Trace(s, "Evaluate Pattern=String " + Lower(pattern) + "=" + Lower(name) + "\r\n");
  return WildcardMatch(pattern, name);
}

int WildcardMatch(std::string_view pattern_in, std::string_view name_in) {
  const std::string pattern = Lower(pattern_in);
  const std::string whole = Lower(name_in);
  if (whole.empty() || whole.front() == '.') return 0;

  std::string_view name = whole;  // cut at each run found after a '*'
  size_t p = 0, n = 0;
  bool star = false;
  while (p < pattern.size()) {
    char c = pattern[p];
    if (c == '*') {
      star = true;
      ++p;
    } else if (c == '?') {
      star = false;
      if (n >= name.size()) return 0;
      ++p;
      ++n;
    } else if (star) {
      size_t run_end = pattern.find_first_of("*?", p);
      if (run_end == std::string::npos) run_end = pattern.size();
      std::string_view run = std::string_view(pattern).substr(p, run_end - p);
      size_t at = name.find(run, n);
      if (at == std::string_view::npos) return 0;
      name.remove_prefix(at);
      n = run.size();
      // A run that ends the pattern must end the name: look again after
      // this occurrence (the character before a run after '*' is that '*').
      if (run_end == pattern.size() && name.size() > run.size())
        p -= 1;
      else
        p = run_end;
    } else {
      if (n >= name.size() || name[n] != c) return 0;
      ++p;
      ++n;
    }
  }
  if (n < name.size() && !star) return 0;
  return 1;
}

}  // namespace vanto
