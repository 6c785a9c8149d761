#include "core/ownfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "core/settings.h"
#include "platform/files.h"

namespace vanto {
namespace {

std::string CurrentDirectory() {
  std::vector<char> buf(PATH_MAX + 1);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "/";
  return buf.data();
}

// The directory a program's own vanto.ini would stand in.
std::string ProgramDirectory() {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string path(buf.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void SplitDirectory(const std::string& path, std::string& dir, std::string& base) {
  const size_t slash = path.rfind('/');
  dir = slash == 0 ? "/" : path.substr(0, slash);
  base = path.substr(slash + 1);
}

void Add(OwnFiles& files, const char* what, const std::string& path, int fd = -1) {
  if (path.empty() && fd < 0) return;
  OwnFile f;
  f.what = what;
  struct stat st;
  if (!path.empty()) {
    f.path = NormalPath(path);
    std::string dir;
    SplitDirectory(f.path, dir, f.base);
    if (::stat(dir.c_str(), &st) == 0) {
      f.has_dir = true;
      f.dir_dev = st.st_dev;
      f.dir_ino = st.st_ino;
    }
    if (::stat(f.path.c_str(), &st) == 0) {
      f.has_id = true;
      f.dev = st.st_dev;
      f.ino = st.st_ino;
    }
  }
  // An open file is known by its descriptor even where its name has moved.
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    if (f.has_id && (f.dev != st.st_dev || f.ino != st.st_ino)) {
      OwnFile open = f;
      open.dev = st.st_dev;
      open.ino = st.st_ino;
      files.push_back(std::move(open));
    } else {
      f.has_id = true;
      f.dev = st.st_dev;
      f.ino = st.st_ino;
    }
  }
  files.push_back(std::move(f));
}

}  // namespace

std::string NormalPath(const std::string& path) {
  const std::string whole =
      !path.empty() && path[0] == '/' ? path : CurrentDirectory() + "/" + path;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= whole.size()) {
    size_t end = whole.find('/', at);
    if (end == std::string::npos) end = whole.size();
    const std::string part = whole.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

OwnFiles RunOwnFiles(const Session& s) {
  OwnFiles files;
  Add(files, "the script", s.ScriptPath);
  if (!s.ScriptName.empty() && NormalPath(s.ScriptName) != NormalPath(s.ScriptPath))
    Add(files, "the script", s.ScriptName);
  Add(files, "the script's settings file", s.ScriptSettingsPath);
  Add(files, "vanto.ini", s.SettingsPath);
  if (const std::string dir = ProgramDirectory(); !dir.empty())
    Add(files, "vanto.ini", dir + "vanto.ini");
  Add(files, "the log", s.LogPath, s.LogFile.fd());
  Add(files, "the error log", s.ErrorLogPath, s.ErrorLogFile.fd());
  if (const std::string stat = SettingText(s, "StatFile"); !stat.empty() || s.StatFile.valid())
    Add(files, "the statistics file", stat.empty() ? stat : MapLocalPath(stat, s.SettingsPath),
        s.StatFile.fd());
  Add(files, "the run marker", s.RunMarkerPath, s.RunMarker.fd());
  Add(files, "the run marker", s.ScriptSettingsPath.empty() ? "" : s.ScriptSettingsPath + ".lock");
  Add(files, "the temporary script", s.TempScriptPath, s.TempScriptFile.fd());
  Add(files, "the resume records", s.ScriptSettingsPath.empty() ? "" : s.ScriptSettingsPath + ".resume");
  if (!s.ResumeRecordsPath.empty()) Add(files, "the resume records", s.ResumeRecordsPath);
  return files;
}

std::string OwnFileAt(const OwnFiles& files, const std::string& path) {
  const std::string normal = NormalPath(path);
  std::string dir, base;
  SplitDirectory(normal, dir, base);
  struct stat st;
  const bool exists = ::stat(normal.c_str(), &st) == 0;
  const dev_t dev = exists ? st.st_dev : 0;
  const ino_t ino = exists ? st.st_ino : 0;
  const bool dir_exists = ::stat(dir.c_str(), &st) == 0;
  for (const OwnFile& f : files) {
    if (!f.path.empty() && f.path == normal) return f.what;
    if (exists && f.has_id && f.dev == dev && f.ino == ino) return f.what;
    if (dir_exists && f.has_dir && f.dir_dev == st.st_dev && f.dir_ino == st.st_ino &&
        f.base == base)
      return f.what;
  }
  return {};
}

}  // namespace vanto
