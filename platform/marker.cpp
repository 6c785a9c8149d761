#include "platform/marker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

namespace vanto {
namespace {

// How long a run waits for a marker that someone holds exclusively. Runs of
// a script share the marker; only the last run to end takes it exclusively,
// for the moment of removing it, so a longer hold is a stranger's.
constexpr auto kMarkerWait = std::chrono::seconds(5);

bool Absent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

HeldMarker TakeRunMarker(const std::string& settings_path, bool exclusive, std::string* why) {
  auto fail = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return HeldMarker{};
  };
  const std::string beside = settings_path + ".lock";
  std::string path = beside;
  const auto give_up = std::chrono::steady_clock::now() + kMarkerWait;
  for (;;) {
    File f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!f.valid()) {
      int err = errno;
      if (path == beside && (err == EACCES || err == EPERM || err == EROFS) && Absent(path)) {
        // The script's directory takes no new files.
        std::string reason;
        std::string dir = PrivateRuntimeDir(&reason);
        if (dir.empty()) return fail(OpenFailureText(path, err) + "; " + reason);
        path = dir + "/" + RuntimeFileName(settings_path, ".lock");
        continue;
      }
      return fail(OpenFailureText(path, err));
    }
    struct stat st;
    if (::fstat(f.fd(), &st) != 0) return fail(OpenFailureText(path, errno));
    if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file; not used");
    if (st.st_nlink > 1) return fail(OpenFailureText(path, EMLINK));
    if (::flock(f.fd(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return fail(OpenFailureText(path, errno));
      // "SingleRun": another run of the script holds the marker; this one
      // does not wait.
      if (exclusive) return fail("another run of this script is under way (" + path + ")");
      if (std::chrono::steady_clock::now() >= give_up)
        return fail(path + " is locked by another process; gave up after " +
                    std::to_string(kMarkerWait.count()) + " seconds");
      ::usleep(50 * 1000);
      continue;
    }
    // The last run of the script may have removed the file between our open
    // and our lock: then take the marker anew.
    struct stat now;
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      if (std::chrono::steady_clock::now() >= give_up)
        return fail(path + " keeps being replaced; gave up");
      continue;
    }
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(f.fd(), 0600);
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(f.fd(), 0) == 0) f.Write(pid);
    return HeldMarker{std::move(f), path};
  }
}

bool ReleaseRunMarker(File& file, const std::string& path) {
  if (!file.valid()) return true;
  bool ok = true;
  // The last run of the script to end removes the marker.
  if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) ok = false;
  }
  file.Close();
  return ok;
}

}  // namespace vanto
