// Local file access: the plain file calls of the session (a handle of -1
// means "no file") and the rules that turn a script's local path into a
// Linux path (drive letters, backslashes, trailing blanks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct stat;

namespace vanto {

// An owned file descriptor. -1 means no file; closing twice is harmless.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  ~File() { Close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close();

  // Creates or truncates for reading and writing (the "_lcreat" call).
  static File Create(const std::string& path);
  // Opens an existing file for reading only (the "_lopen" call for reading).
  static File OpenRead(const std::string& path);
  // Opens an existing file for reading and writing.
  static File OpenReadWrite(const std::string& path);
  // The same two for the run's own files at fixed names (log, error log,
  // temporary script): a symbolic link at the last component is not
  // followed, and a regular file with other hard links is not written; the
  // open fails instead (errno ELOOP or EMLINK, see OpenFailureText).
  static File CreateNoFollow(const std::string& path);
  static File OpenReadWriteNoFollow(const std::string& path);
  // A file the program makes for itself beside a user's file (a part
  // file): always a new one (O_EXCL), never through a link, mode 0600.
  // EEXIST when anything stands at the name.
  static File CreateExclusive(const std::string& path);
  // A download's target written in place, created or truncated. A FIFO or a
  // socket would hold the run until another program read from it, so such
  // a file is not opened (errno ENXIO); a device is opened so that a write
  // it cannot take at once fails rather than waits.
  static File CreateTarget(const std::string& path);

  // Each returns -1 on failure (or when there is no file).
  int64_t Read(void* buf, size_t len);
  // Writes all bytes (retrying short writes); -1 on failure.
  int64_t Write(const void* buf, size_t len);
  int64_t Write(std::string_view s) { return Write(s.data(), s.size()); }
  // whence: SEEK_SET, SEEK_CUR, SEEK_END. Returns the new position or -1.
  int64_t Seek(int64_t offset, int whence);
  int64_t Size() const;

 private:
  int fd_ = -1;
};

// True when the path names a regular file that can be opened for reading
// (directories do not count, unlike a plain open on Linux).
bool IsReadableRegularFile(const std::string& path);
// True when the open descriptor is a regular file.
bool IsRegularFd(int fd);

// Turns a local path as written in a script into a Linux path:
//  - "C:\dir\name" or "C:/dir/name": the drive letter maps through section
//    "Drives" of the program settings file `settingsIni` (key "C", value a
//    directory); an unmapped drive maps to "/";
//  - every backslash becomes '/';
//  - trailing blanks are dropped (as the Windows file calls do).
std::string MapLocalPath(std::string_view path, const std::string& settingsIni);

// True when a symbolic link stands at `path` (its last component).
bool IsSymbolicLink(const std::string& path);

// Why the symbolic link standing at `path` must not be followed, or empty
// when it may be (or no link stands there). In a folder that others can
// write (sticky, group- or world-writable), a link is followed only when it
// belongs to this user or to the folder's owner: another user's link there
// could point a download at any file of ours, or an upload at one of our
// secrets.
std::string ForeignLinkProblem(const std::string& path);

// True when the file of `st` is one the program may take as its own: a
// regular file of this user, with no other names, that nobody else may
// write.
bool IsOwnPrivateFile(const struct stat& st);

// The process's file mode creation mask (read once; the mask is never
// changed by the program).
unsigned ProcessUmask();

// Why opening `path` failed with `err`, for a message:
// "<path> is a symbolic link; not opened" when a link stands there,
// "<path> has other hard links; not opened" for EMLINK,
// "<path> is a FIFO or a socket; not opened" for ENXIO, otherwise
// "<path>: <system text>".
std::string OpenFailureText(const std::string& path, int err);

// A directory that only this user can use, for files that cannot stand
// beside the script: $XDG_RUNTIME_DIR when it is such a directory, else
// /tmp/vanto-<uid>, created with mode 0700. Empty, with the reason in `why`,
// when neither can be used.
std::string PrivateRuntimeDir(std::string* why);
// The name in that directory of a file that belongs beside `path` (a
// script's settings file): its name in safe characters and a hash of the
// whole path, so that files of the same name in different directories keep
// apart, then `suffix` (".lock").
std::string RuntimeFileName(const std::string& path, const char* suffix);

// A kernel pipe that carries received bytes from a socket to a file without
// copying them through the program (splice). Owned: closed with the object.
class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { Close(); }
  // Opens it with room for about `size` bytes; false when it cannot be made.
  bool Open(size_t size);
  void Close();
  bool valid() const { return rd_ >= 0; }
  int write_end() const { return wr_; }
  size_t capacity() const { return capacity_; }
  // Moves `len` bytes that are in the pipe to the file's position. False
  // (errno set) when the file does not take them all.
  bool DrainTo(int file_fd, size_t len);

 private:
  int rd_ = -1;
  int wr_ = -1;
  size_t capacity_ = 0;
};

// Removes a file; its absence is not an error.
void RemoveFile(const std::string& path);

// Creates the directories of `path` that are missing, up to the one the
// file itself goes in (a path ending in '/' names that directory). False
// with `why` set ("mkdir /a/b: Permission denied") when one cannot be made.
bool MakeParentDirectories(const std::string& path, std::string& why);

}  // namespace vanto
