#include "ftp/netrc.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace vanto {
namespace {

// A netrc file larger than this is not a credentials file.
constexpr size_t kMaxNetrc = 1 << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next word at or after `i`, moving `i` past it; false at the end.
// Words are separated by blanks, tabs and line ends; a word in double
// quotes may hold blanks, and a backslash takes the next character as it is.
bool NextWord(std::string_view text, size_t& i, std::string& w) {
  w.clear();
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i >= text.size()) return false;
  if (text[i] == '"') {
    ++i;
    while (i < text.size() && text[i] != '"') {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      w += text[i++];
    }
    ++i;
  } else {
    while (i < text.size() && !IsSpace(text[i])) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      w += text[i++];
    }
  }
  return true;
}

// Past a macro's body: it starts on the line after "macdef NAME" and ends
// at the first empty line (or the end of the file). Whatever the body
// holds, "machine" and "password" included, is no part of an entry.
void SkipMacroBody(std::string_view text, size_t& i) {
  size_t line = text.find('\n', i);
  while (line != std::string_view::npos) {
    size_t start = line + 1;
    size_t end = text.find('\n', start);
    size_t len = (end == std::string_view::npos ? text.size() : end) - start;
    if (len == 0 || (len == 1 && text[start] == '\r')) {
      i = end == std::string_view::npos ? text.size() : end + 1;
      return;
    }
    line = end;
  }
  i = text.size();
}

struct Entry {
  bool is_default = false;
  std::string machine, login, password;
};

}  // namespace

std::optional<std::string> NetrcPasswordIn(std::string_view text, const std::string& host,
                                           const std::string& user) {
  std::vector<Entry> entries;
  size_t i = 0;
  std::string k, v;
  while (NextWord(text, i, k)) {
    if (k == "machine") {
      if (!NextWord(text, i, v)) break;
      entries.push_back(Entry{false, v, "", ""});
    } else if (k == "default") {
      entries.push_back(Entry{true, "", "", ""});
    } else if (k == "login" || k == "password" || k == "account") {
      if (!NextWord(text, i, v)) break;
      if (entries.empty()) continue;
      if (k == "login") entries.back().login = v;
      if (k == "password") entries.back().password = v;
    } else if (k == "macdef") {
      // The macro's name stands on the "macdef" line; its body follows.
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i < text.size() && text[i] != '\r' && text[i] != '\n') NextWord(text, i, v);
      SkipMacroBody(text, i);
    }
  }
  const auto pick = [&](bool want_default) -> std::optional<std::string> {
    for (const Entry& e : entries) {
      if (e.is_default != want_default) continue;
      if (!want_default && e.machine != host) continue;
      if (!e.login.empty() && e.login != user) continue;
      if (e.password.empty()) continue;
      // A line end or NUL in the password would end the request early and
      // send the rest to the server as a command of its own.
      if (e.password.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) continue;
      return e.password;
    }
    return std::nullopt;
  };
  if (std::optional<std::string> found = pick(false)) return found;
  return pick(true);
}

NetrcResult NetrcPasswordFrom(const std::string& path, const std::string& host,
                              const std::string& user, std::string& password, std::string& why) {
  // A symbolic link (a dotfiles folder, a secrets mount) is followed; what
  // is judged is the file it leads to, as opened, and the link itself.
  struct stat link;
  if (::lstat(path.c_str(), &link) != 0) return NetrcResult::kNone;
  const bool is_link = S_ISLNK(link.st_mode);
  const std::string named = is_link ? path + " (a symbolic link)" : path;
  if (is_link && link.st_uid != ::geteuid() && link.st_uid != 0) {
    why = named + " belongs to another user; it is not used for passwords";
    return NetrcResult::kRefused;
  }
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f.valid()) {
    if (!is_link) return NetrcResult::kNone;
    why = named + " cannot be opened: " + std::strerror(errno) + "; it is not used for passwords";
    return NetrcResult::kRefused;
  }
  struct stat st;
  if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (!is_link) return NetrcResult::kNone;
    why = named + " does not lead to a regular file; it is not used for passwords";
    return NetrcResult::kRefused;
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = named + (is_link ? " leads to a file that others can read" : " can be read by others") +
          " (mode " + mode + "); it is not used for passwords (make it private: chmod 600 " +
          path + ")";
    return NetrcResult::kRefused;
  }
  if (st.st_uid != ::geteuid()) {
    why = named + (is_link ? " leads to a file that belongs to another user"
                           : " belongs to another user") +
          "; it is not used for passwords";
    return NetrcResult::kRefused;
  }
  std::string text;
  char block[4096];
  for (;;) {
    const int64_t n = f.Read(block, sizeof block);
    if (n <= 0) break;
    text.append(block, static_cast<size_t>(n));
    if (text.size() > kMaxNetrc) return NetrcResult::kNone;
  }

  std::optional<std::string> found = NetrcPasswordIn(text, host, user);
  if (!found) return NetrcResult::kNone;
  password = std::move(*found);
  return NetrcResult::kFound;
}

NetrcResult NetrcPassword(const std::string& host, const std::string& user, std::string& password,
                          std::string& why, std::string& path) {
  const char* named = std::getenv("NETRC");
  if (named != nullptr && *named != 0) {
    path = named;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == 0) {
      const passwd* pw = ::getpwuid(::geteuid());
      if (pw == nullptr || pw->pw_dir == nullptr) return NetrcResult::kNone;
      home = pw->pw_dir;
    }
    path = std::string(home) + "/.netrc";
  }
  return NetrcPasswordFrom(path, host, user, password, why);
}

}  // namespace vanto
