/*
 * Wraps Linux file descriptors in an owning File type whose factory functions choose open flags
 * for each use, and adds path checks and small helpers around them. The guarded opens first open
 * and then inspect the opened descriptor with fstat, closing it and setting errno (EMLINK, ENXIO)
 * when the file is refused, so OpenFailureText can later turn that errno into a message.
 * MapLocalPath rewrites script paths through the Drives section of a settings file.
 * PrivateRuntimeDir and RuntimeFileName together name per-user files kept outside the script's
 * folder, and Pipe moves socket bytes into a file with splice.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ini.h"

namespace vanto {

// Closes the descriptor already held before taking the other's, and leaves the source at -1 so its
// destructor closes nothing; the self-check keeps a self-move from closing the only copy.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Resetting to -1 is what makes a later Close, a move or the destructor do nothing.
void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// A failed open yields a File holding -1, so callers test valid() and read errno from open.
File File::Create(const std::string& path) {
  return File(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

namespace {

// A regular file that has other names too is somebody else's file under our
// fixed name: writing it would change that file. EMLINK tells it.
File RefuseSharedFile(File f) {
  struct stat st;
  // The check runs on the opened descriptor, not the path, so it is about the very file that would
  // be written; a failed open passes through with open's errno.
  if (f.valid() && ::fstat(f.fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    f.Close();
    errno = EMLINK;
  }
  return f;
}

}  // namespace

File File::CreateNoFollow(const std::string& path) {
  // Truncated only once it is known to be ours alone.
  File f = RefuseSharedFile(
      File(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)));
  // An empty file is left alone: on ext4 a truncation to zero has the
  // file's whole content written out when it is closed (about 0.4 s per GiB).
  struct stat st;
  // Truncation happens only after the hard-link check passed; if ftruncate fails, its errno is
  // saved across Close so the caller sees why truncation failed, not what close did.
  if (f.valid() && ::fstat(f.fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      ::ftruncate(f.fd(), 0) != 0) {
    int err = errno;
    f.Close();
    errno = err;
  }
  return f;
}

File File::CreateExclusive(const std::string& path) {
  // With O_EXCL and O_CREAT the open fails even when a dangling link stands at the name, and mode
  // 0600 is further narrowed by the umask.
  return File(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
}

File File::CreateTarget(const std::string& path) {
  // Non-blocking, so that neither the open nor a write can wait for a
  // reader that never comes.
  File f(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
  struct stat st;
  if (!f.valid()) return f;
  // The fstat error is kept across Close so the caller sees it.
  if (::fstat(f.fd(), &st) != 0) {
    int err = errno;
    f.Close();
    errno = err;
    return f;
  }
  // ENXIO is the errno OpenFailureText reports as a FIFO or a socket.
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    f.Close();
    errno = ENXIO;
    return f;
  }
  // A regular file never waits anyway; it is written as any other.
  if (S_ISREG(st.st_mode)) ::fcntl(f.fd(), F_SETFL, ::fcntl(f.fd(), F_GETFL) & ~O_NONBLOCK);
  return f;
}

File File::OpenReadWriteNoFollow(const std::string& path) {
  // Without O_CREAT a missing file fails with ENOENT; the hard-link refusal applies as for
  // CreateNoFollow.
  return RefuseSharedFile(File(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)));
}

File File::OpenRead(const std::string& path) {
  return File(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

File File::OpenReadWrite(const std::string& path) {
  return File(::open(path.c_str(), O_RDWR | O_CLOEXEC));
}

// Retries only after an interrupting signal; 0 means end of file, and a short count is returned as
// it is.
int64_t File::Read(void* buf, size_t len) {
  if (fd_ < 0) return -1;
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Loops until every byte is out, continuing after short writes and EINTR; any other error returns
// -1 even when part of the data was already written.
int64_t File::Write(const void* buf, size_t len) {
  if (fd_ < 0) return -1;
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd_, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t File::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return -1;
  // Returns lseek's result unchanged: the new offset from the start, or -1 with errno set.
  return ::lseek(fd_, offset, whence);
}

int64_t File::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

// stat follows links, so a link to a regular file counts; access then tests read permission with
// the real user and group IDs.
bool IsReadableRegularFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), R_OK) == 0;
}

// Example: "C:\data\x.txt " with Drives key C set to "/srv/" becomes "/srv/\data\x.txt ", then
// "/srv//data/x.txt" after the backslash pass and blank trimming, and "/srv/data/x.txt" after
// collapsing.
std::string MapLocalPath(std::string_view path, const std::string& settingsIni) {
  std::string out;
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    std::string drive(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))));
    out = IniGetString("Drives", drive, "", settingsIni);
    // An unmapped drive becomes the root, so "D:x" turns into "/x".
    if (out.empty()) out.push_back('/');
    std::string_view rest = path.substr(2);
    // A slash is inserted between a mapped directory without a trailing one and a rest that starts
    // without a separator: C=/srv and "C:x" give "/srv/x".
    if (!out.empty() && out.back() != '/' && !rest.empty() && rest.front() != '\\' &&
        rest.front() != '/')
      out += '/';
    out += rest;
  } else {
    out.assign(path);
  }
  for (char& c : out)
    if (c == '\\') c = '/';
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // Collapse doubled separators left by a mapped root ending in '/'.
  std::string clean;
  clean.reserve(out.size());
  for (char c : out) {
    // This also folds "//" anywhere in the path, a leading one included, into a single '/'.
    if (c == '/' && !clean.empty() && clean.back() == '/') continue;
    clean += c;
  }
  return clean;
}

bool IsSymbolicLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string ForeignLinkProblem(const std::string& path) {
  struct stat link;
  // Nothing at the path, something that is not a link, or a link of this user needs no further
  // look; only then is the folder examined.
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return {};
  if (link.st_uid == ::geteuid()) return {};
  // The folder is everything before the last '/': "." for a bare name and "/" for a name directly
  // under the root.
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat folder;
  // A folder that cannot be examined is refused rather than assumed closed to others.
  if (::stat(dir.c_str(), &folder) != 0) return path + " is a symbolic link in a folder that cannot be examined; not followed";
  const bool shared = (folder.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) != 0;
  // In a sticky or group- or world-writable folder, the link is still accepted when the folder's
  // owner owns it.
  if (!shared || link.st_uid == folder.st_uid) return {};
  return path + " is a symbolic link of another user (uid " + std::to_string(link.st_uid) +
         ") in a folder that others can write; not followed";
}

bool IsOwnPrivateFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

unsigned ProcessUmask() {
  // The static initializer runs once per process, so the fallback that briefly sets the mask to
  // 022 and puts it back happens at most once.
  static const unsigned mask = [] {
    // The kernel shows the mask without changing it; where it does not,
    // it is read by setting it and putting it back at once.
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      unsigned value = 0;
      bool found = false;
      while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
          found = true;
          break;
        }
      std::fclose(f);
      if (found) return value & 0777u;
    }
    mode_t m = ::umask(022);
    ::umask(m);
    return static_cast<unsigned>(m) & 0777u;
  }();
  return mask;
}

std::string OpenFailureText(const std::string& path, int err) {
  // ELOOP is described as a link only when a link stands there now; otherwise the system text is
  // used.
  if (err == ELOOP && IsSymbolicLink(path))
    return path + " is a symbolic link; not opened";
  if (err == EMLINK) return path + " has other hard links; not opened";
  if (err == ENXIO) return path + " is a FIFO or a socket; not opened";
  return path + ": " + std::strerror(err);
}

namespace {

// A directory, not a link, owned by us and closed to everybody else.
bool IsPrivateDir(const std::string& dir) {
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::string PrivateRuntimeDir(std::string* why) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // XDG_RUNTIME_DIR counts only when it is absolute and a private directory of this user;
  // otherwise a folder under /tmp named by the effective uid is used.
  if (xdg != nullptr && xdg[0] == '/' && IsPrivateDir(xdg)) return xdg;
  std::string dir = "/tmp/vanto-" + std::to_string(::geteuid());
  // EEXIST is accepted because the folder may already exist; IsPrivateDir then checks that what
  // stands there is a real directory of ours with no group or other bits.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (why != nullptr) *why = dir + ": " + std::strerror(errno);
    return {};
  }
  if (!IsPrivateDir(dir)) {
    if (why != nullptr) *why = dir + " is not a directory of this user closed to others";
    return {};
  }
  return dir;
}

// The hash covers the whole path while the readable part is only the last component, capped at 64
// characters with other characters turned to '_': "/a/b/my set.ini" gives "my_set.ini-", 16 hex
// digits and the suffix.
std::string RuntimeFileName(const std::string& path, const char* suffix) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  std::string name;
  size_t slash = path.rfind('/');
  for (char c : path.substr(slash == std::string::npos ? 0 : slash + 1)) {
    if (name.size() >= 64) break;
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    name += safe ? c : '_';
  }
  char tail[24];
  // %016llx pads the 64-bit hash to exactly 16 hex digits.
  std::snprintf(tail, sizeof tail, "-%016llx", static_cast<unsigned long long>(hash));
  return name + tail + suffix;
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace vanto

namespace vanto {

bool Pipe::Open(size_t size) {
  // Any pipe already held is closed first, so Open may be called again.
  Close();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  rd_ = fds[0];
  wr_ = fds[1];
  // A larger pipe moves more per call; the system's limit may refuse it.
  int got = fcntl(wr_, F_SETPIPE_SZ, static_cast<int>(size));
  // When the resize is refused the actual size is read back, and 65536 is assumed only when that
  // read fails too.
  if (got < 0) got = fcntl(wr_, F_GETPIPE_SZ);
  capacity_ = got > 0 ? static_cast<size_t>(got) : 65536;
  return true;
}

void Pipe::Close() {
  if (rd_ >= 0) close(rd_);
  if (wr_ >= 0) close(wr_);
  rd_ = wr_ = -1;
  capacity_ = 0;
}

bool Pipe::DrainTo(int file_fd, size_t len) {
  while (len > 0) {
    // splice moves bytes from the read end to the file at its current position; a return of 0,
    // which moved nothing, becomes a failure with EIO so the loop cannot spin.
    ssize_t n = splice(rd_, nullptr, file_fd, nullptr, len, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool IsRegularFd(int fd) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Creates each prefix ending before a '/' from the left, then the whole directory: for
// "/a/b/c.txt" it tries "/a" and then "/a/b". A path with no '/' or only a leading one needs
// nothing.
bool MakeParentDirectories(const std::string& path, std::string& why) {
  size_t end = path.rfind('/');
  if (end == std::string::npos || end == 0) return true;
  const std::string dir = path.substr(0, end);
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    // EEXIST is accepted for any kind of entry; a non-directory midway makes the next mkdir fail,
    // and the stat below catches one at the last part.
    if (::mkdir(part.c_str(), 0777) == 0 || errno == EEXIST) continue;
    why = "mkdir " + part + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = dir + " is not a directory";
    return false;
  }
  return true;
}

}  // namespace vanto
