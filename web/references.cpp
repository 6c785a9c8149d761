/*
 * Helpers for following references in a fetched page, sharing no state. NextReference finds quoted
 * HREF and SRC values in the page text. ObjectPath joins a relative value onto a directory, which
 * comes from PageDirectory or BasePath. EscapeForRequest prepares the path for the request.
 * LocalFileName, UsableLocalName and NumberedName derive a local name, check it and number it.
 * ParseSubOption and CrackUrl split a local argument and an address.
 */
#include "web/references.h"

#include <cctype>
#include <cstdio>

namespace vanto {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Longest file name a Linux file system takes.
constexpr size_t kMaxFileName = 255;

}  // namespace

// The last "-SUB" splits the argument; patterns follow only a colon directly after it. "dir
// -SUB:*.gif:*.jpg" gives directory "dir" and patterns "*.gif" and "*.jpg". "a::b" keeps an empty
// pattern.
SubOption ParseSubOption(const std::string& local) {
  SubOption o;
  size_t at = local.rfind("-SUB");
  if (at == std::string::npos) {
    o.directory = local;
    return o;
  }
  o.directory = local.substr(0, at);
  while (!o.directory.empty() && o.directory.back() == ' ') o.directory.pop_back();
  size_t p = at + 4;
  if (p >= local.size() || local[p] != ':') return o;
  std::string_view list(local);
  list.remove_prefix(p + 1);
  while (!list.empty() && list.back() == ' ') list.remove_suffix(1);
  if (list.empty()) return o;
  for (;;) {
    size_t colon = list.find(':');
    o.patterns.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return o;
}

CrackedUrl CrackUrl(std::string_view address) {
  CrackedUrl u;
  size_t scheme = 0;
  if (StartsWithNoCase(address, "http://"))
    scheme = 7;
  else if (StartsWithNoCase(address, "https://"))
    scheme = 8;
  if (scheme == 0) {
    u.path = address;
    return u;
  }
  size_t end = address.find_first_of("/?#", scheme);
  if (end == std::string_view::npos) end = address.size();
  if (end == scheme) {  // no host
    u.path = address;
    return u;
  }
  u.absolute = true;
  u.origin = address.substr(0, end);
  u.path = address.substr(end);
  if (u.path.empty() || u.path.front() != '/') u.path.insert(0, "/");
  return u;
}

// A last segment holding a dot is taken as a file name and cut: "/a/b.html" gives "/a/", while
// "/a/b" is returned unchanged.
std::string PageDirectory(const std::string& object_path) {
  if (!object_path.empty() && object_path.back() == '/') return object_path;
  size_t slash = object_path.rfind('/');
  if (slash == std::string::npos) return object_path;
  if (object_path.find('.', slash + 1) != std::string::npos) return object_path.substr(0, slash + 1);
  return object_path;
}

// Matches HREF or SRC in all-upper or all-lower case. The '=' may follow directly or one character
// later, then blanks, then a double-quoted value. On success `pos` moves past the closing quote.
// An unclosed quote, or no match, sets `pos` to the page's end and returns false.
bool NextReference(std::string_view page, size_t& pos, PageReference& out) {
  if (page.size() < 6) return false;
  const size_t last = page.size() - 6;  // the sixth-last byte
  const char* p = page.data();
  for (size_t i = pos; i <= last; ++i) {
    const char c = p[i];
    if (c != 'H' && c != 'h' && c != 'S' && c != 's') continue;
    size_t word = 0;
    std::string_view at = page.substr(i);
    if (at.compare(0, 4, "HREF") == 0 || at.compare(0, 4, "href") == 0)
      word = 4;
    else if (at.compare(0, 3, "SRC") == 0 || at.compare(0, 3, "src") == 0)
      word = 3;
    if (word == 0) continue;
    size_t eq;
    if (at.size() > word && at[word] == '=')
      eq = word;
    else if (at.size() > word + 1 && at[word + 1] == '=')
      eq = word + 1;
    else
      continue;
    size_t q = eq + 1;
    while (q < at.size() && IsBlank(at[q])) ++q;
    if (q >= at.size() || at[q] != '"') continue;
    size_t close = at.find('"', q + 1);
    if (close == std::string_view::npos) break;  // the page ends inside a value
    out.value = std::string(at.substr(q + 1, close - q - 1));
    // Marks a value as the page's base only when the exact text "BASE " precedes HREF and at least
    // 12 bytes come before it.
    out.base = word == 4 && i >= 12 && page.substr(i - 5, 5) == "BASE ";
    pos = i + close + 1;
    return true;
  }
  pos = page.size();
  return false;
}

// A relative address's path starts at the first '/' at or after its last dot; the query and
// fragment are then cut, along with a dotted last segment. "x.com/a/b?q" gives "/a/b", while
// "x.com/a/p.htm" gives "" because no '/' follows its last dot.
std::string BasePath(std::string_view address) {
  std::string path;
  CrackedUrl u = CrackUrl(address);
  if (u.absolute) {
    path = u.path;
  } else {
    size_t dot = address.rfind('.');
    size_t slash = address.find('/', dot == std::string_view::npos ? 0 : dot);
    if (slash == std::string_view::npos) return "";
    path = address.substr(slash);
  }
  size_t cut = path.find_first_of("?#");
  if (cut != std::string::npos) path.erase(cut);
  size_t last = path.rfind('/');
  if (last != std::string::npos && path.find('.', last + 1) != std::string::npos)
    path.erase(last + 1);
  return path;
}

// ("img/x.gif", "/a") gives "/a/img/x.gif".
std::string ObjectPath(const std::string& value, const std::string& directory) {
  if (!value.empty() && value.front() == '/') return value;
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path + value;
}

// Only spaces and bytes of 0x80 and above are escaped, so "a b" becomes "a%20b"; a '%' already in
// the path passes unchanged.
std::string EscapeForRequest(std::string_view object_path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(object_path.size());
  for (unsigned char c : object_path) {
    if (c == ' ' || c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string NameAfterSlash(std::string_view text) {
  size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::string LocalFileName(std::string_view object_path) {
  size_t slash = object_path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? object_path
                                                     : object_path.substr(slash + 1));
}

bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool UsableLocalName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxFileName &&
         !HasControlCharacter(name) && name.find('/') == std::string_view::npos;
}

// The counter, of at least two digits, goes before the first dot: ("a.tar.gz", 3) gives
// "a~03.tar.gz". A three-character "~NN" stem end is replaced only when a dot exists, so
// ("readme~01", 2) gives "readme~01~02".
std::string NumberedName(const std::string& name, long counter) {
  size_t dot = name.find('.');
  std::string stem = name.substr(0, dot);
  std::string rest = dot == std::string::npos ? "" : name.substr(dot);
  if (dot != std::string::npos && stem.size() >= 3 && stem[stem.size() - 3] == '~')
    stem.erase(stem.size() - 3);
  char number[32];
  std::snprintf(number, sizeof number, "~%.2ld", counter);
  return stem + number + rest;
}

}  // namespace vanto
