// Passwords from a netrc file (~/.netrc, or the file named by NETRC), read
// the way ftp, curl and lftp read it: the file's checks and reading here,
// its text read by a pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vanto {

enum class NetrcResult { kFound, kNone, kRefused };

// The password for `host` and `user` in the text of a netrc file: an entry
// "machine HOST" whose login is `user` (or that names no login), else the
// "default" entry; none when no entry gives one. A password holding a line
// end or a NUL is never given.
std::optional<std::string> NetrcPasswordIn(std::string_view text, const std::string& host,
                                           const std::string& user);

// The same from the file at `path`, once the file has been judged: a file
// that others can read, or that belongs to somebody else, is refused
// (kRefused, with the reason in `why`); one over 1 MiB gives none.
NetrcResult NetrcPasswordFrom(const std::string& path, const std::string& host,
                              const std::string& user, std::string& password, std::string& why);

// The same from $NETRC, else $HOME/.netrc; `path` receives the file used.
NetrcResult NetrcPassword(const std::string& host, const std::string& user, std::string& password,
                          std::string& why, std::string& path);

}  // namespace vanto
