/*
 * Carries out the remote access calls by running nmcli with a bounded --wait. Load fills program_,
 * which Run puts first on every command line. Run turns a child that could not start, timed out,
 * exited non-zero or wrote too much into a failed Outcome with a message. Dial hands any
 * credentials over in a SecretFile that lives only for that call.
 */
#include "dialup/ras.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/process.h"

namespace vanto::ras {
namespace {

// The most that is read of one stream of one nmcli call.
constexpr size_t kMaxOutput = 1024 * 1024;
// The most of nmcli's message that is passed on.
constexpr size_t kMaxMessage = 1024;
// How long past its own --wait a child may run before it is killed.
constexpr int kGraceSeconds = 3;
// The longest wait that can be set (a day).
constexpr int kMaxWaitSeconds = 24 * 60 * 60;

// A file for secrets that exists only while the object does.
class SecretFile {
 public:
  // Creates the file with mode 0600 in the user's runtime directory (else
  // /tmp) and writes `text` into it. False, with the reason, on failure.
  bool Create(const std::string& text, std::string& why) {
    // The runtime directory is used only when it is an absolute path to an existing directory this
    // process can write and enter; otherwise the file goes to /tmp.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = "/tmp";
    struct stat st;
    if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &st) == 0 &&
        S_ISDIR(st.st_mode) && ::access(runtime, W_OK | X_OK) == 0)
      dir = runtime;
    std::string templ = dir + "/vanto-dial-XXXXXX";
    // mkostemp fills in the XXXXXX and creates a new file, never reusing an existing one.
    // O_CLOEXEC keeps the descriptor from being inherited across an exec.
    int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) {
      why = "can not create a passwd-file in " + dir + ": " + std::strerror(errno);
      return false;
    }
    // The path is kept before the write, so the destructor removes the file even when fchmod or
    // the write below fails.
    path_ = templ;
    File f(fd);
    if (::fchmod(f.fd(), 0600) != 0 ||
        f.Write(text) != static_cast<int64_t>(text.size())) {
      why = "can not write the passwd-file " + path_ + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  const std::string& path() const { return path_; }
  ~SecretFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
};

// nmcli's message as one line: its error output, else its standard output,
// line ends turned into "; ", bounded.
std::string MessageOf(const CapturedRun& run) {
  // Error output is used only when it holds something besides blanks. For example, err "\n" with
  // out "Error: x.\n" gives "Error: x.", since the "; " left after the last line is stripped
  // below.
  const std::string& raw = run.err.find_first_not_of(" \t\r\n") != std::string::npos ? run.err : run.out;
  std::string text;
  for (char c : raw) {
    if (c == '\r') continue;
    if (c == '\n') {
      if (!text.empty() && text.back() != ' ') text += "; ";
      continue;
    }
    text += c;
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == ';' || text.back() == '\t'))
    text.pop_back();
  size_t first = text.find_first_not_of(" \t");
  text = first == std::string::npos ? std::string() : text.substr(first);
  if (text.size() > kMaxMessage) text = text.substr(0, kMaxMessage) + " ...";
  return text;
}

}  // namespace

bool Service::Load() {
  program_ = FindProgram("nmcli");
  return !program_.empty();
}

void Service::SetWaitSeconds(int seconds) {
  // The wait is clamped to 1..86400: 0 becomes 1, and 100000 becomes 86400.
  wait_seconds_ = seconds < 1 ? 1 : (seconds > kMaxWaitSeconds ? kMaxWaitSeconds : seconds);
}

Outcome Service::Run(const std::vector<std::string>& words, std::string* out) const {
  std::vector<std::string> argv = {program_, "--wait", std::to_string(wait_seconds_)};
  argv.insert(argv.end(), words.begin(), words.end());
  // The child's deadline is the wait plus kGraceSeconds, in milliseconds: a wait of 90 kills it
  // after 93000 ms.
  CapturedRun run = RunCaptured(argv, (wait_seconds_ + kGraceSeconds) * 1000, kMaxOutput);
  Outcome o;
  if (!run.started) {
    o.message = program_ + " could not be started: " + std::strerror(run.error);
    return o;
  }
  if (run.timed_out) {
    o.message = "nmcli did not answer within " + std::to_string(wait_seconds_ + kGraceSeconds) +
                " seconds and was stopped";
    return o;
  }
  if (run.status != 0) {
    o.message = MessageOf(run);
    if (o.message.empty())
      o.message = run.status < 0 ? "nmcli was ended by a signal"
                                 : "nmcli ended with status " + std::to_string(run.status);
    return o;
  }
  // Cut output fails the call only when the caller wants the output; Dial and HangUp pass null.
  if (run.cut && out != nullptr) {
    o.message = "nmcli wrote more than " + std::to_string(kMaxOutput) + " bytes";
    return o;
  }
  if (out != nullptr) *out = std::move(run.out);
  o.ok = true;
  return o;
}

Outcome Service::ListActive(std::vector<std::string>& names) const {
  std::string out;
  Outcome o = Run({"--terse", "--fields", "NAME", "connection", "show", "--active"}, &out);
  names = o.ok ? ParseTerseNames(out) : std::vector<std::string>();
  return o;
}

Outcome Service::Dial(const std::string& entry, const std::string& user,
                      const std::string& password) const {
  std::vector<std::string> words = {"connection", "up", "id", entry};
  SecretFile secrets;
  // With neither a user nor a password, no passwd-file is made. Otherwise `secrets` stays in scope
  // until Run returns, so the file exists while nmcli runs.
  if (!user.empty() || !password.empty()) {
    std::string why;
    if (!secrets.Create(PasswdFileText(user, password), why)) return Outcome{false, why};
    words.push_back("passwd-file");
    words.push_back(secrets.path());
  }
  return Run(words, nullptr);
}

Outcome Service::HangUp(const std::string& entry) const {
  return Run({"connection", "down", "id", entry}, nullptr);
}

std::vector<std::string> ParseTerseNames(const std::string& output) {
  std::vector<std::string> names;
  std::string name;
  // The loop goes one past the end and treats that position as a newline, so a last line without
  // one is still kept. A trailing CR is dropped.
  for (size_t i = 0; i <= output.size(); ++i) {
    char c = i < output.size() ? output[i] : '\n';
    if (c == '\n') {
      if (!name.empty() && name.back() == '\r') name.pop_back();
      if (!name.empty()) names.push_back(name);
      name.clear();
    } else if (c == '\\' && i + 1 < output.size() &&
               (output[i + 1] == '\\' || output[i + 1] == ':')) {
      // Only "\\" and "\:" are undone: "a\:b" gives "a:b". A backslash before any other character,
      // or at the end, stays.
      name += output[++i];
    } else {
      name += c;
    }
  }
  return names;
}

std::string PasswdFileText(const std::string& user, const std::string& password) {
  std::string text;
  // Each value is written once per connection type: user "u" with an empty password gives
  // gsm.username:u, cdma.username:u and pppoe.username:u.
  for (const char* setting : {"gsm", "cdma", "pppoe"}) {
    if (!user.empty()) text += std::string(setting) + ".username:" + user + "\n";
    if (!password.empty()) text += std::string(setting) + ".password:" + password + "\n";
  }
  if (!password.empty()) text += "vpn.secrets.password:" + password + "\n";
  return text;
}

}  // namespace vanto::ras
