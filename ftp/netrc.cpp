#include "ftp/netrc.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/files.h"

namespace vanto {
namespace {

// A netrc file larger than this is not a credentials file.
constexpr size_t kMaxNetrc = 1 << 20;

// Words separated by blanks, tabs and line ends; a word in double quotes may
// hold blanks, and a backslash takes the next character as it is.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
      ++i;
    if (i >= text.size()) break;
    std::string w;
    if (text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        w += text[i++];
      }
      ++i;
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        w += text[i++];
      }
    }
    words.push_back(std::move(w));
  }
  return words;
}

struct Entry {
  bool is_default = false;
  std::string machine, login, password;
};

}  // namespace

NetrcResult NetrcPasswordFrom(const std::string& path, const std::string& host,
                              const std::string& user, std::string& password, std::string& why) {
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f.valid()) return NetrcResult::kNone;
  struct stat st;
  if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return NetrcResult::kNone;
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = path + " can be read by others (mode " + mode + "); it is not used for passwords "
          "(make it private: chmod 600 " + path + ")";
    return NetrcResult::kRefused;
  }
  if (st.st_uid != ::geteuid()) {
    why = path + " belongs to another user; it is not used for passwords";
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

  std::vector<Entry> entries;
  const std::vector<std::string> w = Words(text);
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& k = w[i];
    if (k == "machine" && i + 1 < w.size()) {
      entries.push_back(Entry{false, w[++i], "", ""});
    } else if (k == "default") {
      entries.push_back(Entry{true, "", "", ""});
    } else if ((k == "login" || k == "password" || k == "account") && i + 1 < w.size()) {
      const std::string& v = w[++i];
      if (entries.empty()) continue;
      if (k == "login") entries.back().login = v;
      if (k == "password") entries.back().password = v;
    } else if (k == "macdef") {
      // A macro's words are no credentials: skip to the next entry.
      ++i;
      while (i + 1 < w.size() && w[i + 1] != "machine" && w[i + 1] != "default") ++i;
    }
  }
  auto pick = [&](bool want_default) -> bool {
    for (const Entry& e : entries) {
      if (e.is_default != want_default) continue;
      if (!want_default && e.machine != host) continue;
      if (!e.login.empty() && e.login != user) continue;
      if (e.password.empty()) continue;
      // A line end or NUL in the password would end the request early and
      // send the rest to the server as a command of its own.
      if (e.password.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) continue;
      password = e.password;
      return true;
    }
    return false;
  };
  if (pick(false) || pick(true)) return NetrcResult::kFound;
  return NetrcResult::kNone;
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
