// Local file access: the plain file calls of the session (a handle of -1
// means "no file") and the rules that turn a script's local path into a
// Linux path (drive letters, backslashes, trailing blanks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Turns a local path as written in a script into a Linux path:
//  - "C:\dir\name" or "C:/dir/name": the drive letter maps through section
//    "Drives" of the program settings file `settingsIni` (key "C", value a
//    directory); an unmapped drive maps to "/";
//  - every backslash becomes '/';
//  - trailing blanks are dropped (as the Windows file calls do).
std::string MapLocalPath(std::string_view path, const std::string& settingsIni);

// Removes a file; its absence is not an error.
void RemoveFile(const std::string& path);

}  // namespace vanto
