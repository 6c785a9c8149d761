// What the web fetch reads out of its argument and out of a page: the -SUB
// option, the page's directory, the HREF and SRC references, the BASE path,
// the local names of referenced files and their numbered variants. Pure
// text work, free of the session, so that the worker thread can use it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vanto {

// The local part of a reference fetch: "<directory> -SUB:<pattern>:<pattern>...".
// The option begins at the last "-SUB"; the directory is what stands before
// it, without trailing blanks. Without a ':' right after "-SUB" the pattern
// list is empty.
struct SubOption {
  std::string directory;
  std::vector<std::string> patterns;
};
SubOption ParseSubOption(const std::string& local);

// An address taken apart: absolute when it starts with "http://" or
// "https://" (either case); then `origin` is scheme, host and any port, and
// `path` the rest ("/" when empty). A relative address keeps its text in
// `path` and has no origin.
struct CrackedUrl {
  bool absolute = false;
  std::string origin;
  std::string path;
};
CrackedUrl CrackUrl(std::string_view address);

// The directory of a page at `object_path`: the path itself when it ends
// with '/'; the path up to and including its last '/' when its last
// component holds a '.'; otherwise the path unchanged.
std::string PageDirectory(const std::string& object_path);

// One reference found in a page.
struct PageReference {
  std::string value;  // the text between the double quotes
  bool base = false;  // an HREF preceded by "BASE "
};
// The next reference at or after `pos`: "HREF" or "href" followed by '='
// directly or after one character, or "SRC" or "src" likewise, whose value
// stands in double quotes after the '=' (blanks may come between). Positions
// run up to the sixth-last byte of the page. On success `pos` is moved past
// the value's closing quote.
bool NextReference(std::string_view page, size_t& pos, PageReference& out);

// The BASE path of a BASE address: the path of an absolute address, or from
// the first '/' after the last '.' otherwise; a last component that holds a
// '.' (a file name) is cut off. Empty when no path can be found.
std::string BasePath(std::string_view address);

// The object path requested for a reference value: a value that begins with
// '/' (or that is an absolute address's path) as it is; any other is
// relative to `directory`, joined with one '/'.
std::string ObjectPath(const std::string& value, const std::string& directory);

// An object path made fit for a request line: blanks and bytes outside
// ASCII written as %XX (a page may hold them unescaped); the rest unchanged.
std::string EscapeForRequest(std::string_view object_path);

// The text after the last '/' (and, for a local name, after the last '\').
std::string NameAfterSlash(std::string_view text);
std::string LocalFileName(std::string_view object_path);

// A local file name taken from a page can be used: not empty, not "." or
// "..", no control character, not longer than a file name may be.
bool UsableLocalName(std::string_view name);

// True when `text` holds a control character (below 0x20, or DEL).
bool HasControlCharacter(std::string_view text);

// The numbered variant of `name` for a counter: the name up to its first
// '.' (without a "~" and two characters standing directly before it), "~",
// the counter as at least two digits, and the rest from that '.' on:
// pic.gif -> pic~01.gif, pic~01.gif -> pic~02.gif, README -> README~01.
std::string NumberedName(const std::string& name, long counter);

}  // namespace vanto
