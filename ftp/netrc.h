// Passwords from a netrc file (~/.netrc, or the file named by NETRC), read
// the way ftp, curl and lftp read it.
#pragma once

#include <string>

namespace vanto {

enum class NetrcResult { kFound, kNone, kRefused };

// The password for `host` and `user` from the file at `path`: an entry
// "machine HOST" whose login is `user` (or that names no login), else the
// "default" entry. A file that others can read, or that belongs to somebody
// else, is refused (kRefused, with the reason in `why`).
NetrcResult NetrcPasswordFrom(const std::string& path, const std::string& host,
                              const std::string& user, std::string& password, std::string& why);

// The same from $NETRC, else $HOME/.netrc; `path` receives the file used.
NetrcResult NetrcPassword(const std::string& host, const std::string& user, std::string& password,
                          std::string& why, std::string& path);

}  // namespace vanto
