// The wildcard matcher against a small reference written from its rules:
// pattern and name split at the first NUL byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "multi/wildcard.h"

namespace {

// The reference takes the pattern as a list of pieces: '*', '?' and runs of
// ordinary characters, and keeps one absolute position in the name.
//  - no name, or a name that begins with '.', never matches;
//  - '*' raises the star; '?' lowers it and takes one character;
//  - a run while the star is up is searched for from the position: when more
//    pattern follows, its first occurrence is taken; when it ends the
//    pattern, occurrences are tried one after the other (each search starts
//    where the last occurrence ended) until one ends the name;
//  - a run while the star is down must stand at the position;
//  - at the end, characters left over match only while the star is up.
int Reference(std::string_view pattern_in, std::string_view name_in) {
  auto lower = [](std::string_view t) {
    std::string out(t);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  const std::string pattern = lower(pattern_in), name = lower(name_in);
  if (name.empty() || name[0] == '.' || pattern.empty()) return 0;

  std::vector<std::string> pieces;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '*' || pattern[i] == '?') {
      pieces.emplace_back(1, pattern[i++]);
      continue;
    }
    size_t j = i;
    while (j < pattern.size() && pattern[j] != '*' && pattern[j] != '?') ++j;
    pieces.push_back(pattern.substr(i, j - i));
    i = j;
  }

  size_t pos = 0;
  bool star = false;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const std::string& piece = pieces[k];
    if (piece == "*") {
      star = true;
    } else if (piece == "?") {
      star = false;
      if (pos >= name.size()) return 0;
      ++pos;
    } else if (!star) {
      if (name.compare(pos, piece.size(), piece) != 0) return 0;
      pos += piece.size();
    } else if (k + 1 < pieces.size()) {
      size_t at = name.find(piece, pos);
      if (at == std::string::npos) return 0;
      pos = at + piece.size();
    } else {
      for (size_t at = name.find(piece, pos);; at = name.find(piece, at + piece.size())) {
        if (at == std::string::npos) return 0;
        if (at + piece.size() == name.size()) return 1;
      }
    }
  }
  return pos < name.size() && !star ? 0 : 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  const std::string_view pattern = all.substr(0, cut);
  const std::string_view name = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  if (vanto::WildcardMatch(pattern, name) != Reference(pattern, name)) __builtin_trap();
  return 0;
}
