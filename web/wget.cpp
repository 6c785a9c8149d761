// WGET address local-file: one address fetched into a local file.
// WGET address local-directory -SUB:pattern:...: the page at the address is
// read, and every file it refers to (HREF and SRC values in double quotes)
// whose name fits one of the patterns is stored in the directory.
#include "web/wget.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/ownfiles.h"
#include "multi/wildcard.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/text.h"
#include "platform/terminal.h"
#include "core/steps.h"
#include "transfer/progress.h"
#include "web/references.h"

namespace vanto {
namespace {

// Bounds of a reference fetch: the bytes of a page that are kept and
// scanned, and the references looked at in one page.
constexpr uint64_t kMaxPageBytes = 16 * 1024 * 1024;
constexpr size_t kMaxReferences = 10000;
constexpr size_t kMaxReferenceBytes = 4096;
// Numbered names tried for one file when HTTPNoOverWrite is 1.
constexpr long kMaxNumberedNames = 999;
// The panel needs no more than ten updates a second.
constexpr uint64_t kProgressEveryMs = 100;

// What the worker takes with it: copies, so that it never reads the session.
struct WebJob {
  std::string address;      // as written in the script
  std::string shown;        // the same with its password masked, for every output
  std::string origin;       // its scheme, host and port
  std::string object_path;  // its path and query
  std::string local_shown;  // the local part as written (Destination field)
  std::string local_path;   // the file, or the directory ending in '/'
  bool sub = false;
  std::vector<std::string> patterns;
  bool no_overwrite = false;
  bool debug = false;
  bool debug_ex = false;
  HttpSettings http;
  OwnFiles own;  // the run's own files: no reference is stored over one
  // The count behind the part files' names; the job is its worker's alone.
  mutable unsigned part_serial = 0;
};

// How the worker ended.
struct Outcome {
  bool stopped = false;
  std::string error;  // empty: success
};

void ShowWebProgress(Session& s, uint64_t total, uint64_t expected) {
  s.IdleSeconds = 0;
  PanelSetText(kFieldBytes, Format("%" PRIu64, total));
  if (expected == 0) return;
  uint64_t percent = static_cast<uint64_t>(static_cast<unsigned __int128>(total) * 100 / expected);
  if (percent < 100) {
    PanelSetText(kFieldPercent, Format("%" PRIu64 "%%", percent));
    ShowProgressBar(s, static_cast<int>(percent));
  }
  if (PanelIsMinimised()) PanelSetTitle(Format("[%" PRIu64 "%%] VANTO", percent));
}

// The end of a worker, on the loop's thread.
void WorkerEnded(Session& s, const Outcome& o) {
  auto& w = s.Worker;
  if (w.thread.joinable()) w.thread.join();  // it posted this as its last act
  w.stop.reset();
  s.WorkerBusy = 0;
  // A run that failed or was cancelled meanwhile is ending already.
  if (s.Failed == 1 || o.stopped) return;
  // The completion rule counts the command and asks for the next.
  const int result = o.error.empty() ? CommandDone(s) : CommandFailed(s, o.error);
  if (s.Dispatch.ApplyCompletionRule != nullptr) s.Dispatch.ApplyCompletionRule(s, result);
}

// The worker's only way to the session and the panel: work posted to the
// loop's thread, carried out there in the order it was posted.
class LoopSide {
 public:
  explicit LoopSide(Session* s) : s_(s) {}

  template <typename Fn>
  void Post(Fn fn) {
    Session* s = s_;
    Loop().PostWork([s, fn = std::move(fn)] { fn(*s); });
  }
  void Debug(std::string text) {
    Post([text = std::move(text)](Session& s) { DebugLine(s, text); });
  }
  void Log(std::string text) {
    Post([text = std::move(text)](Session& s) { LogWrite(s, text); });
  }
  void Field(int field, std::string text) {
    Post([field, text = std::move(text)](Session&) { PanelSetText(field, text); });
  }
  void Files(const std::string& source, const std::string& dest) {
    Field(kFieldSource, ShortenName(source, 35, 31));
    Field(kFieldDest, ShortenName(dest, 29, 25));
  }
  // Between references: the fetch is alive (the idle watchdog keeps quiet).
  void Alive() {
    uint64_t t = ProcessClockMs();
    if (t - last_ms_ < kProgressEveryMs) return;
    last_ms_ = t;
    Post([](Session& s) { s.IdleSeconds = 0; });
  }
  // After a block: at most every kProgressEveryMs, unless `now`.
  void Progress(uint64_t total, uint64_t expected, bool now) {
    uint64_t t = ProcessClockMs();
    if (!now && t - last_ms_ < kProgressEveryMs) return;
    last_ms_ = t;
    Post([total, expected](Session& s) { ShowWebProgress(s, total, expected); });
  }
  void Evaluate(std::string pattern, std::string name) {
    Post([p = std::move(pattern), n = std::move(name)](Session& s) { WildcardMatch(p, n, s); });
  }
  void End(Outcome o) {
    Post([o = std::move(o)](Session& s) { WorkerEnded(s, o); });
  }

 private:
  Session* s_;
  uint64_t last_ms_ = 0;
};

bool IsHttps(const std::string& origin) {
  return origin.size() >= 8 && ::strncasecmp(origin.c_str(), "https://", 8) == 0;
}

bool SameHost(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string SystemText(int err) {
  char buf[128];
  return ::strerror_r(err, buf, sizeof buf);  // the GNU form: thread-safe
}

// The directory part of a path, with its '/' ("" for a bare name).
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A new file in `dir` that nobody else had, for a body on its way.
File CreatePartFile(const std::string& dir, std::string& path, int& err, unsigned& serial) {
  err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = dir + Format(".vanto-wget-%d-%u.part", static_cast<int>(::getpid()), serial++);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return File(fd);
    if (errno != EEXIST) break;
  }
  err = errno;
  return File();
}

// Writes a block; false with `err` set when it could not be written whole.
bool WriteBlock(File& f, std::string_view block, int& err) {
  if (f.Write(block.data(), block.size()) == static_cast<int64_t>(block.size())) return true;
  err = errno != 0 ? errno : EIO;
  return false;
}

// The single fetch: the body streams into a part file beside the target,
// which takes the target's name once the whole body is in.
Outcome WebFetchWorker(const WebJob& job, const std::atomic<bool>& stop, LoopSide& loop) {
  loop.Files(job.shown, job.local_shown);
  std::string dir = DirectoryOf(job.local_path);
  std::string part;
  int err = 0;
  File file = CreatePartFile(dir, part, err, job.part_serial);
  if (!file.valid())
    return {false, Format("Can not create a file beside %s: %s\r\n", job.local_path.c_str(),
                          SystemText(err).c_str())};

  HttpClient http(job.http, stop);
  uint64_t total = 0, size = 0;
  int write_err = 0;
  loop.Progress(0, 0, true);
  HttpResult r = http.Get(job.address, [&](std::string_view block, uint64_t expected) {
    if (!WriteBlock(file, block, write_err)) return false;
    total += block.size();
    size = expected;
    loop.Progress(total, expected, false);
    return true;
  });
  file.Close();
  if (r.stopped) {
    RemoveFile(part);
    return {true, ""};
  }
  if (write_err != 0) {
    RemoveFile(part);
    std::string text = Format("Can not write %s: %s\r\n", job.local_path.c_str(),
                              SystemText(write_err).c_str());
    loop.Log("*** " + text);
    return {false, text};
  }
  if (!r.ok) {
    RemoveFile(part);
    return {false, Format("Unable to fetch %s: %s\r\n", job.shown.c_str(), r.error.c_str())};
  }
  if (::rename(part.c_str(), job.local_path.c_str()) != 0) {
    int e = errno;
    RemoveFile(part);
    return {false, Format("Can not store %s: %s\r\n", job.local_path.c_str(), SystemText(e).c_str())};
  }
  loop.Progress(total, size, true);
  return {};
}

// Where a referenced file goes. With HTTPNoOverWrite 0 the body streams
// into a part file that replaces `path` once it is whole, so that a fetch
// that fails leaves an existing file as it was; with HTTPNoOverWrite 1 the
// file is created at a name nobody has (`part` stays empty).
struct LocalTarget {
  File file;
  std::string path;
  std::string part;
};

bool CreateReferencedFile(const WebJob& job, const std::string& name, LocalTarget& t,
                          std::string& error) {
  const std::string& dir = job.local_path;
  t.path = dir + name;
  if (!job.no_overwrite) {
    int err = 0;
    t.file = CreatePartFile(dir, t.part, err, job.part_serial);
    if (!t.file.valid())
      error = Format("Can not create %s: %s\r\n", t.path.c_str(), SystemText(err).c_str());
    return t.file.valid();
  }
  for (long counter = 1;; ++counter) {
    t.file = File(::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (t.file.valid()) return true;
    if (errno != EEXIST) {
      error = Format("Can not create %s: %s\r\n", t.path.c_str(), SystemText(errno).c_str());
      return false;
    }
    if (counter > kMaxNumberedNames) {
      error = Format("Can not create %s: it and its numbered names up to %s exist\r\n",
                     (dir + name).c_str(), NumberedName(name, kMaxNumberedNames).c_str());
      return false;
    }
    t.path = dir + NumberedName(name, counter);
  }
}

bool Matches(const WebJob& job, const std::string& name, LoopSide& loop) {
  for (const std::string& p : job.patterns) {
    if (job.debug_ex) loop.Evaluate(p, name);
    if (WildcardMatch(p, name) == 1) return true;
  }
  return false;
}

// The reference fetch: the page is read into memory (bounded), then each
// reference whose name fits a pattern is fetched into the local directory.
Outcome WebSubFetchWorker(const WebJob& job, const std::atomic<bool>& stop, LoopSide& loop) {
  HttpClient http(job.http, stop);
  std::string page;
  bool cut = false;
  HttpResult r = http.Get(job.address, [&](std::string_view block, uint64_t) {
    size_t room = kMaxPageBytes - page.size();
    page.append(block.substr(0, room));
    if (block.size() > room) cut = true;
    return !cut;
  });
  if (r.stopped) return {true, ""};
  if (cut) {
    loop.Log(Format("WGET scans only the first %" PRIu64 " bytes of %s\r\n", kMaxPageBytes,
                    job.shown.c_str()));
  } else if (!r.ok) {
    return {false, Format("Unable to fetch %s: %s\r\n", job.shown.c_str(), r.error.c_str())};
  }

  const std::string page_dir = PageDirectory(job.object_path);
  std::string base;
  std::string host = job.origin;
  // A page that came over https leads to https only: an http:// reference
  // is fetched over https, so no later request goes out in clear.
  const bool secure = IsHttps(job.origin);
  size_t pos = 0, seen = 0;
  std::string left_out;  // the first reference kept from one of the run's own files
  PageReference ref;
  while (NextReference(page, pos, ref)) {
    if (stop.load()) return {true, ""};
    loop.Alive();
    if (++seen > kMaxReferences) {
      loop.Log(Format("WGET looks at no more than %zu references of %s\r\n", kMaxReferences,
                      job.shown.c_str()));
      break;
    }
    if (ref.value.size() > kMaxReferenceBytes) {
      loop.Log(Format("WGET skipped a reference of %zu bytes\r\n", ref.value.size()));
      continue;
    }
    if (ref.base) {
      std::string b = BasePath(ref.value);
      if (!b.empty()) base = b;
    }
    CrackedUrl u = CrackUrl(ref.value);
    if (u.absolute && secure && !IsHttps(u.origin)) u.origin = "https" + u.origin.substr(4);
    const std::string& value = u.path;
    std::string object = ObjectPath(value, base.empty() ? page_dir : base);
    // The patterns judge the name the file is stored under: the text after
    // the last '/' or '\' ("a\.bashrc" is ".bashrc", which no pattern takes).
    std::string local_name = LocalFileName(object);
    if (!Matches(job, local_name, loop)) continue;
    if (HasControlCharacter(ref.value) || !UsableLocalName(local_name)) {
      // Every control character escaped: a line end from the page must not
      // make a line of its own in the log.
      loop.Log("WGET skipped the reference \"" + MakeVisible(ref.value, Visible::kField) +
               "\": no usable file name\r\n");
      continue;
    }
    const std::string local_path = job.local_path + local_name;
    if (const std::string what = OwnFileAt(job.own, local_path); !what.empty()) {
      // The script, its settings and its logs are not the page's to replace.
      const std::string why = "WGET skipped the reference \"" +
                              MakeVisible(ref.value, Visible::kField) + "\": it would replace " +
                              what + " of this run (" + local_path + ")\r\n";
      loop.Log(why);
      if (left_out.empty()) left_out = why;
      continue;
    }
    // A reference to another host moves the fetch there; later relative
    // references are taken from that host.
    if (u.absolute && !SameHost(u.origin, host)) host = u.origin;
    if (job.debug) loop.Debug("WGET " + object + "\r\n");

    LocalTarget target;
    std::string error;
    if (!CreateReferencedFile(job, local_name, target, error)) return {false, error};
    const std::string& path = target.path;
    File& file = target.file;
    const std::string& written = target.part.empty() ? target.path : target.part;
    loop.Files(object, path);
    uint64_t total = 0, size = 0;
    int write_err = 0;
    loop.Progress(0, 0, true);
    const std::string url = host + EscapeForRequest(object);
    HttpResult got = http.Get(url, [&](std::string_view block, uint64_t expected) {
      if (!WriteBlock(file, block, write_err)) return false;
      total += block.size();
      size = expected;
      loop.Progress(total, expected, false);
      return true;
    });
    file.Close();
    if (got.stopped) {
      RemoveFile(written);
      return {true, ""};
    }
    if (write_err != 0) {
      RemoveFile(written);
      std::string text =
          Format("Can not write %s: %s\r\n", path.c_str(), SystemText(write_err).c_str());
      loop.Log("*** " + text);
      return {false, text};
    }
    if (!got.ok) {
      RemoveFile(written);
      loop.Log(Format("WGET skipped %s: %s\r\n", MaskedAddress(url).c_str(), got.error.c_str()));
      continue;
    }
    if (!target.part.empty() && ::rename(target.part.c_str(), path.c_str()) != 0) {
      int e = errno;
      RemoveFile(target.part);
      return {false, Format("Can not store %s: %s\r\n", path.c_str(), SystemText(e).c_str())};
    }
    loop.Progress(total, size, true);
  }
  if (!left_out.empty()) return {false, left_out};
  return {};
}

void WorkerMain(Session* s, WebJob job, std::shared_ptr<std::atomic<bool>> stop) {
  LoopSide loop(s);
  Outcome o;
  {
    // The host alone: a "user:password@" before it is not shown.
    std::string remote = job.origin.substr(job.origin.find("//") + 2);
    remote.erase(0, remote.rfind('@') + 1);
    loop.Field(kFieldRemote, remote);
    if (job.debug) loop.Debug("WGET " + job.shown + "\r\n");
    o = job.sub ? WebSubFetchWorker(job, *stop, loop) : WebFetchWorker(job, *stop, loop);
  }
  loop.End(std::move(o));
}

}  // namespace

void StopWebWorker(Session& s) {
  if (s.Worker.stop) s.Worker.stop->store(true);
}

int ExecWGET(Session& s, Phase phase, SocketMsg msg, int event) {
  if (phase != Phase::Start) {
    if (phase == Phase::Network && msg == CONTROLMSG && event == FD_READ) s.IdleSeconds = 0;
    return 1;
  }
  s.IdleSeconds = 0;
  PanelSetText(kFieldCommand, "Retrieve Web File");
  PanelSetText(kFieldLabel, "Bytes Received");
  // A password in the address ("https://user:password@host/") is shown
  // masked, as PASS's is.
  const std::string request = MaskedAddress(s.CurrentCommand.Text) + "\r\n";
  if (!SplitTransferArgument(s)) return 0;
  CrackedUrl url = CrackUrl(s.RemoteName);
  if (!url.absolute) return CommandFailed(s, "WGET needs an http:// or https:// address: " + request);
  DebugLine(s, "WGET " + request);
  if (!DebugPrompt(s, request, true)) return 0;

  WebJob job;
  job.address = s.RemoteName;
  job.shown = MaskedAddress(s.RemoteName);
  job.origin = url.origin;
  job.object_path = url.path;
  job.sub = s.LocalName.find("-SUB") != std::string::npos;
  if (job.sub) {
    SubOption o = ParseSubOption(s.LocalName);
    job.patterns = std::move(o.patterns);
    job.local_shown = o.directory;
    job.local_path = MapLocalPath(o.directory, s.SettingsPath);
    if (job.local_path.empty() || job.local_path.back() != '/') job.local_path += '/';
  } else {
    job.local_shown = s.LocalName;
    job.local_path = MapLocalPath(s.LocalName, s.SettingsPath);
  }
  if (std::string why; s.CreateLocalDirs == 1 && !MakeParentDirectories(job.local_path, why))
    return CommandFailed(s, Format("Can not create the directory of %s: %s\r\n",
                                   job.local_path.c_str(), why.c_str()));
  if (job.sub) job.own = RunOwnFiles(s);
  job.no_overwrite = s.HTTPNoOverWrite == 1;
  job.debug = s.Debug == 1;
  job.debug_ex = s.DebugEx == 1;
  long timeout = s.TimeOut < 1 ? 1 : s.TimeOut;
  job.http.connect_timeout_s = timeout;
  job.http.stall_timeout_s = timeout + 5;  // the idle watchdog speaks first
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      job.http.ca_file = v;
      break;
    }
  }
  if (const char* v = std::getenv("SSL_CERT_DIR"); v != nullptr && *v != '\0') job.http.ca_dir = v;

  if (!HttpGlobalInit()) {
    // The documented text stays; what is missing is named in the log (and,
    // explained, on stderr).
    LogWrite(s, "*** The HTTP library libcurl (libcurl.so.4) cannot be loaded: " +
                    MakeVisible(HttpLibraryError(), Visible::kField) + "\r\n");
    ShowMessage("Unable to load Dynamic Link Library WININET.DLL", "Error");
    return Fail(s, FailKind::kHttpLibrary, "Unable to load Dynamic Link Library WININET.DLL\r\n");
  }
  s.CommandBusy = 1;
  s.CurrentState.WaitingForResponseCode = 1;
  auto& w = s.Worker;
  if (w.thread.joinable()) w.thread.join();
  w.stop = std::make_shared<std::atomic<bool>>(false);
  try {
    w.thread = std::thread(WorkerMain, &s, std::move(job), w.stop);
  } catch (const std::system_error& e) {
    w.stop.reset();
    return CommandFailed(s, Format("Unable to start the web fetch: %s\r\n", e.what()));
  }
  s.WorkerBusy = 1;
  return 1;
}

}  // namespace vanto
