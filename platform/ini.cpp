// Settings files with profile semantics.
//
// Both the reader and the writer walk the file line by line through the same
// line reader and the same line classifier, so that what a write changes is
// exactly what a later read finds. Neither reads the whole file into memory:
// a line longer than kMaxLine is passed through in pieces and is never taken
// for a section or key, so a huge file without line ends (binary data) costs
// little memory and simply yields "missing".
#include "platform/ini.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace vanto {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;
constexpr std::string_view kBlanks = " \t\r\v\f";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// One line of the file. `text` excludes the line end; `eol` is "\r\n", "\n"
// or "" (last line without an end). For a line longer than kMaxLine the reader
// hands out pieces marked `opaque`; only the last piece carries the line end.
struct Line {
  std::string_view text;
  std::string_view eol;
  bool opaque = false;
  bool first = false;  // the first line of the file (may start with a BOM)
};

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // False at the end of the file or on a read error (see failed()). The
  // views in `line` stay valid until the next call.
  bool Next(Line& line) {
    for (;;) {
      size_t nl = buf_.find('\n', std::max(pos_, scan_));
      if (nl != std::string::npos) {
        std::string_view text = std::string_view(buf_).substr(pos_, nl - pos_);
        bool cr = !text.empty() && text.back() == '\r';
        if (cr) text.remove_suffix(1);
        Hand(line, text, cr ? "\r\n" : "\n", long_line_, nl + 1);
        long_line_ = false;
        return true;
      }
      scan_ = buf_.size();
      size_t avail = buf_.size() - pos_;
      if (eof_) {
        if (avail == 0) return false;
        Hand(line, std::string_view(buf_).substr(pos_), {}, long_line_, buf_.size());
        long_line_ = false;
        return true;
      }
      if (avail >= kMaxLine) {
        Hand(line, std::string_view(buf_).substr(pos_), {}, true, buf_.size());
        long_line_ = true;
        return true;
      }
      if (!Fill()) return false;
    }
  }

  bool failed() const { return failed_; }

 private:
  void Hand(Line& line, std::string_view text, std::string_view eol, bool opaque, size_t next) {
    line.text = text;
    line.eol = eol;
    line.opaque = opaque;
    line.first = first_;
    first_ = false;
    pos_ = next;
  }

  bool Fill() {
    buf_.erase(0, pos_);
    scan_ -= std::min(scan_, pos_);
    pos_ = 0;
    size_t old = buf_.size();
    buf_.resize(old + kChunk);
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data() + old, kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        buf_.resize(old);
        failed_ = true;
        return false;
      }
      buf_.resize(old + static_cast<size_t>(n));
      if (n == 0) eof_ = true;
      return true;
    }
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;   // start of the part not handed out yet
  size_t scan_ = 0;  // buf_ holds no line end before this index
  bool eof_ = false;
  bool failed_ = false;
  bool long_line_ = false;
  bool first_ = true;
};

enum class Kind { kOther, kBlank, kComment, kSection, kKey };

struct Parsed {
  Kind kind = Kind::kOther;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed, quotes still on
};

Parsed Classify(const Line& line) {
  Parsed p;
  if (line.opaque) return p;
  std::string_view t = line.text;
  if (line.first && t.substr(0, kUtf8Bom.size()) == kUtf8Bom) t.remove_prefix(kUtf8Bom.size());
  size_t b = t.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) {
    p.kind = Kind::kBlank;
    return p;
  }
  t.remove_prefix(b);
  if (t.front() == ';') {
    p.kind = Kind::kComment;
  } else if (t.front() == '[') {
    p.kind = Kind::kSection;
    t.remove_prefix(1);
    p.name = Trim(t.substr(0, t.find(']')));
  } else if (size_t eq = t.find('='); eq != std::string_view::npos) {
    std::string_view key = Trim(t.substr(0, eq));
    if (!key.empty()) {
      p.kind = Kind::kKey;
      p.name = key;
      p.value = Trim(t.substr(eq + 1));
    }
  }
  return p;
}

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// The value as it must stand in the file so that a read yields it unchanged:
// blanks at either end or a pair of surrounding quotes would be taken off by
// the reader, so such a value is put in double quotes.
std::string EncodeValue(const std::string& value) {
  if (value.empty()) return value;
  bool edge_blank = kBlanks.find(value.front()) != std::string_view::npos ||
                    kBlanks.find(value.back()) != std::string_view::npos;
  bool quoted = value != Unquote(value);
  if (edge_blank || quoted) return '"' + value + '"';
  return value;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Opens an existing file for reading without blocking on FIFOs or devices.
// Returns an invalid File with errno set when it cannot be opened (ENOENT
// when nothing is there; EISDIR or EINVAL for something that is no file).
File OpenRegular(const std::string& path, struct stat& st) {
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f.valid()) return f;
  if (::fstat(f.fd(), &st) != 0) return File();
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return File();
  }
  int flags = ::fcntl(f.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(f.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

std::optional<std::string> Lookup(std::string_view section, std::string_view key,
                                  const std::string& file) {
  section = Trim(section);
  key = Trim(key);
  if (key.empty()) return std::nullopt;
  struct stat st;
  File f = OpenRegular(file, st);
  if (!f.valid()) return std::nullopt;
  LineReader reader(f.fd());
  Line line;
  bool in_section = false;
  while (reader.Next(line)) {
    Parsed p = Classify(line);
    if (p.kind == Kind::kSection) {
      // Only the first section of that name counts.
      if (in_section) return std::nullopt;
      in_section = SameName(p.name, section);
    } else if (in_section && p.kind == Kind::kKey && SameName(p.name, key)) {
      return std::string(Unquote(p.value));
    }
  }
  return std::nullopt;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SyncDirectory(const std::string& dir) {
  File d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ::fsync(d.fd());
}

// Temporary files of a write are named "<file>.tmp.<pid>.<6 letters>" and
// stay locked while their writer works on them, so that a later write can
// tell the leftover of a killed writer from the file of one still at work.
constexpr std::string_view kTempInfix = ".tmp.";
constexpr std::string_view kLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTempLetters = 6;

// True when `name` is a temporary file name of `base`; `pid` is its writer.
bool IsTempName(std::string_view name, std::string_view base, pid_t& pid) {
  if (name.substr(0, base.size()) != base) return false;
  name.remove_prefix(base.size());
  if (name.substr(0, kTempInfix.size()) != kTempInfix) return false;
  name.remove_prefix(kTempInfix.size());
  size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 9 ||
      name.size() - dot - 1 != kTempLetters)
    return false;
  long n = 0;
  for (char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  for (char c : name.substr(dot + 1))
    if (kLetters.find(c) == std::string_view::npos) return false;
  if (n <= 0) return false;
  pid = static_cast<pid_t>(n);
  return true;
}

bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes the temporary files that writers killed before their rename left
// beside `target`. A file counts as left over only when the process named in
// it is gone and nobody holds its lock; a live writer's file is never taken.
void RemoveStaleTemps(const std::string& target) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(DirectoryOf(target).c_str()), ::closedir);
  if (!dir) return;
  const std::string base = FileNameOf(target);
  const pid_t self = ::getpid();
  int dfd = ::dirfd(dir.get());
  while (struct dirent* e = ::readdir(dir.get())) {
    pid_t pid = 0;
    if (!IsTempName(e->d_name, base, pid) || pid == self || ProcessAlive(pid)) continue;
    File f(::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st, now;
    if (!f.valid() || ::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(f.fd(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::fstatat(dfd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      ::unlinkat(dfd, e->d_name, 0);
  }
}

// A temporary file beside the target, removed again unless Commit() ran.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
    file_.Close();
  }

  // Created with mode 0666 less the umask, as any new file would be.
  bool Create(const std::string& target) {
    // O_EXCL makes the name safe; the seed only keeps collisions rare
    // between threads writing the same file.
    std::seed_seq seed{static_cast<uint64_t>(::getpid()),
                       static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())),
                       static_cast<uint64_t>(
                           std::chrono::system_clock::now().time_since_epoch().count())};
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = target;
      name += kTempInfix;
      name += std::to_string(::getpid());
      name += '.';
      for (size_t i = 0; i < kTempLetters; ++i) name += kLetters[pick(gen)];
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        file_ = File(fd);
        path_ = std::move(name);
        ::flock(fd, LOCK_EX | LOCK_NB);  // a new file: nobody else holds it
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  File& file() { return file_; }

  // Flushes the data to disk and puts the file in place of `target`. The
  // lock is kept until the file stands under its new name.
  bool Commit(const std::string& target) {
    if (::fsync(file_.fd()) != 0) return false;
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    file_.Close();
    return true;
  }

 private:
  File file_;
  std::string path_;
};

// Where a rewritten file goes: a file, written in blocks so that a large file
// is not written in tiny pieces, or memory (for the in-place write), up to a
// bound.
class Output {
 public:
  explicit Output(File* f) : f_(f) {}
  void Put(std::string_view s) {
    if (!ok_) return;
    buf_.append(s);
    if (f_ != nullptr && buf_.size() >= kChunk) {
      Flush();
    } else if (f_ == nullptr && buf_.size() > kMaxInPlace) {
      ok_ = false;
      err_ = EFBIG;
    }
  }
  bool Flush() {
    if (ok_ && f_ != nullptr && !buf_.empty()) {
      if (f_->Write(buf_) < 0) {
        ok_ = false;
        err_ = errno;
      }
      buf_.clear();
    }
    return ok_;
  }
  int error() const { return err_; }
  const std::string& memory() const { return buf_; }

  static constexpr size_t kMaxInPlace = 64 * 1024 * 1024;

 private:
  File* f_;
  std::string buf_;
  bool ok_ = true;
  int err_ = 0;
};

// Puts out the file read from `src` (-1: there is none yet) with the key set,
// keeping every other line. False when the file could not be read.
bool Rewrite(int src, std::string_view section, std::string_view key, const std::string& value,
             Output& out) {
  std::string_view eol_style;  // line end of the first ended line in the file
  bool last_ended = true;      // the last line put out has a line end
  auto put = [&](std::string_view text, std::string_view eol) {
    out.Put(text);
    out.Put(eol);
    last_ended = !eol.empty() || (text.empty() && last_ended);
  };
  auto eol = [&] { return eol_style.empty() ? std::string_view("\r\n") : eol_style; };
  auto end_open_line = [&] {
    if (!last_ended) put({}, eol());
  };
  std::string key_line = std::string(key) + '=' + EncodeValue(value);

  enum class State { kBefore, kInSection, kDone } state = State::kBefore;
  // Blank lines at the end of the target section, held back so that a new key
  // goes before them (they usually separate the section from the next one).
  std::vector<std::string> held;
  auto flush_held = [&] {
    for (const std::string& h : held) {
      out.Put(h);
      last_ended = !h.empty() && h.back() == '\n';
    }
    held.clear();
  };

  if (src >= 0) {
    LineReader reader(src);
    Line line;
    while (reader.Next(line)) {
      if (eol_style.empty() && !line.opaque && !line.eol.empty()) eol_style = line.eol;
      if (state == State::kDone) {
        put(line.text, line.eol);
        continue;
      }
      Parsed p = Classify(line);
      if (state == State::kInSection) {
        if (p.kind == Kind::kSection) {
          put(key_line, eol());
          flush_held();
          put(line.text, line.eol);
          state = State::kDone;
        } else if (p.kind == Kind::kBlank) {
          held.emplace_back(std::string(line.text) + std::string(line.eol));
        } else {
          flush_held();
          if (p.kind == Kind::kKey && SameName(p.name, key)) {
            std::string_view prefix = line.text.substr(0, line.text.find('=') + 1);
            put(prefix, {});
            put(EncodeValue(value), line.eol);
            state = State::kDone;
          } else {
            put(line.text, line.eol);
          }
        }
      } else {
        put(line.text, line.eol);
        if (p.kind == Kind::kSection && SameName(p.name, section)) state = State::kInSection;
      }
    }
    if (reader.failed()) return false;
  }

  if (state == State::kInSection) {
    end_open_line();
    put(key_line, eol());
    flush_held();
  } else if (state == State::kBefore) {
    end_open_line();
    put("[" + std::string(section) + "]", eol());
    put(key_line, eol());
  }
  return true;
}

// The write for a directory that takes no new files: the whole file is
// rewritten in place under an exclusive lock (so that two such writers do not
// mix their contents), then flushed to disk. Returns 0 or an errno value.
int WriteInPlace(const std::string& target, std::string_view section, std::string_view key,
                 const std::string& value) {
  File f(::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (!f.valid() || ::fstat(f.fd(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  int flags = ::fcntl(f.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(f.fd(), F_SETFL, flags & ~O_NONBLOCK);
  // Another writer holds the lock only for the moment of its write.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (::flock(f.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (std::chrono::steady_clock::now() >= give_up) return EWOULDBLOCK;
    ::usleep(20 * 1000);
  }
  Output out(nullptr);
  if (!Rewrite(f.fd(), section, key, value, out)) return EIO;
  if (out.error() != 0) return out.error();
  const std::string& text = out.memory();
  // Room first, so that a full disk leaves the file as it was.
  if (static_cast<off_t>(text.size()) > st.st_size) {
    int err = ::posix_fallocate(f.fd(), 0, static_cast<off_t>(text.size()));
    if (err != 0 && err != EOPNOTSUPP && err != EINVAL) return err;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(f.fd(), text.data() + done, text.size() - done,
                         static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(f.fd(), static_cast<off_t>(text.size())) != 0) return errno;
  if (::fsync(f.fd()) != 0) return errno;
  return 0;
}

// Sets the key in `file`. Returns 0 or an errno value.
int Write(std::string_view section, std::string_view key, const std::string& value,
          const std::string& file) {
  section = Trim(section);
  key = Trim(key);
  // Names and values that could not be read back as written are refused
  // rather than written so that they would break the file's structure.
  if (section.empty() || key.empty() || HasLineBreak(section) || HasLineBreak(key) ||
      HasLineBreak(value) || section.find(']') != std::string_view::npos ||
      key.find('=') != std::string_view::npos || key.front() == '[' || key.front() == ';')
    return EINVAL;

  // Write through a symbolic link rather than replacing the link.
  std::string target = file;
  struct stat lst;
  if (::lstat(file.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(file.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }

  struct stat st;
  File src = OpenRegular(target, st);
  bool exists = src.valid();
  if (!exists && errno != ENOENT) return errno;  // unreadable: never clobber it
  if (exists && ::access(target.c_str(), W_OK) != 0) return errno;  // read-only file

  RemoveStaleTemps(target);
  TempFile tmp;
  if (!tmp.Create(target)) {
    int err = errno;
    // A directory that takes no new files, around a file that may be written.
    if (exists && (err == EACCES || err == EPERM || err == EROFS)) {
      src.Close();
      return WriteInPlace(target, section, key, value);
    }
    return err;
  }
  if (exists) {
    if (::fchmod(tmp.file().fd(), st.st_mode & 07777) != 0) return errno;
    if (::fchown(tmp.file().fd(), st.st_uid, st.st_gid) != 0) {
      // Not allowed to keep the owner: the file becomes ours, which is no error.
    }
  }

  Output out(&tmp.file());
  if (!Rewrite(exists ? src.fd() : -1, section, key, value, out)) return EIO;
  if (!out.Flush()) return out.error();
  if (!tmp.Commit(target)) return errno;
  SyncDirectory(DirectoryOf(target));
  return 0;
}

// Every section, key and unreadable line of the file, for IniForEach.
bool ForEach(const std::string& file, const std::function<bool(const IniLine&)>& take) {
  struct stat st;
  File f = OpenRegular(file, st);
  if (!f.valid()) return false;
  LineReader reader(f.fd());
  Line line;
  IniLine out;
  uint64_t number = 0;
  bool in_piece = false;  // the rest of a line handed out in pieces
  while (reader.Next(line)) {
    if (!in_piece) ++number;
    in_piece = line.opaque && line.eol.empty();
    const Parsed p = Classify(line);
    if (p.kind == Kind::kBlank || p.kind == Kind::kComment) continue;
    out.number = number;
    out.kind = p.kind == Kind::kSection ? IniLine::Kind::kSection
               : p.kind == Kind::kKey   ? IniLine::Kind::kKey
                                        : IniLine::Kind::kOther;
    out.name.assign(p.name);
    out.value.assign(Unquote(p.value));
    if (!take(out)) return true;
    if (in_piece) {  // the rest of a long line says nothing more
      while (reader.Next(line) && line.eol.empty()) {
      }
      in_piece = false;
    }
  }
  if (reader.failed()) {
    errno = EIO;
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> IniLookup(const std::string& section, const std::string& key,
                                     const std::string& file) {
  try {
    return Lookup(section, key, file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string IniGetString(const std::string& section, const std::string& key,
                         const std::string& def, const std::string& file) {
  auto v = IniLookup(section, key, file);
  return v ? *v : def;
}

int IniGetInt(const std::string& section, const std::string& key, int def,
              const std::string& file) {
  auto v = IniLookup(section, key, file);
  return v ? IniIntValue(*v) : def;
}

int IniIntValue(std::string_view s, bool* has_digits) {
  size_t i = 0;
  while (i < s.size() && kBlanks.find(s[i]) != std::string_view::npos) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (has_digits != nullptr) *has_digits = i < s.size() && s[i] >= '0' && s[i] <= '9';
  // Accumulate as a negative number so that INT_MIN fits; out-of-range
  // values stop at the nearest limit.
  long long n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 - (s[i] - '0');
    if (n < static_cast<long long>(INT_MIN)) {
      n = INT_MIN;
      if (!negative) return INT_MAX;
    }
  }
  if (negative) return static_cast<int>(n);
  return n < -static_cast<long long>(INT_MAX) ? INT_MAX : static_cast<int>(-n);
}

bool IniForEach(const std::string& file, const std::function<bool(const IniLine&)>& take) {
  try {
    return ForEach(file, take);
  } catch (const std::exception&) {
    errno = ENOMEM;
    return false;
  }
}

bool IniWriteString(const std::string& section, const std::string& key, const std::string& value,
                    const std::string& file, std::string* error) {
  int err = 0;
  try {
    err = Write(section, key, value, file);
  } catch (const std::exception&) {
    err = ENOMEM;
  }
  if (err != 0 && error != nullptr) *error = std::strerror(err);
  return err == 0;
}

}  // namespace vanto
