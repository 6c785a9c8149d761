#include "transfer/progress.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/steps.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "transfer/resume.h"

namespace vanto {
namespace {

bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Position of the colon that follows the drive letter of a local path, or
// npos when the argument has none: the second colon when there are two or
// more, else the first; it must follow a letter that starts the argument or
// comes right after the separator (a blank, or the colon of remote:C:\path).
size_t DriveColon(const std::string& a) {
  size_t first = a.find(':');
  if (first == std::string::npos) return std::string::npos;
  size_t second = a.find(':', first + 1);
  size_t d = second == std::string::npos ? first : second;
  if (d == 0 || !IsLetter(a[d - 1])) return std::string::npos;
  if (d == 1) return d;
  char sep = a[d - 2];
  return (sep == ' ' || sep == ':') ? d : std::string::npos;
}

}  // namespace

bool SplitNames(const std::string& a, std::string& remote, std::string& local) {
  size_t d = DriveColon(a);
  size_t blank = a.rfind(" /");
  if (d != std::string::npos && blank != std::string::npos && d + 1 < a.size() &&
      a[d + 1] != '\\' && a[d + 1] != '/')
    d = std::string::npos;
  if (d == 1) {  // a drive-letter local path alone
    remote = local = a;
    return true;
  }
  if (d != std::string::npos) {
    remote = a.substr(0, d - 2);
    local = a.substr(d - 1);
    return true;
  }
  // POSIX form: the local path starts after the last blank followed by '/'.
  if (blank != std::string::npos) {
    remote = a.substr(0, blank);
    local = a.substr(blank + 1);
    return true;
  }
  if (!a.empty() && a.front() == '/') {  // a POSIX local path alone
    remote = local = a;
    return true;
  }
  return false;
}

namespace {

std::string BaseName(const std::string& name) {
  size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

}  // namespace

uint64_t ProcessClockMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string RemoteTempName(const std::string& name) {
  size_t slash = name.rfind('/');
  size_t cut = slash == std::string::npos ? 0 : slash + 1;
  return name.substr(0, cut) + "." + name.substr(cut) + ".vanto-part";
}

std::string PartFileName(const std::string& target) { return RemoteTempName(target); }

bool TakesPartFile(const std::string& target) {
  // A device, a pipe or a link is written as it is: only a regular file
  // (or none yet) can be replaced whole.
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && ::access(target.c_str(), W_OK) == 0;
}

void NoteLocalProblem(Session& s, const std::string& text) {
  LogWrite(s, "*** " + MakeVisible(text, Visible::kLogFile) + "\r\n");
  if (s.Silent != 1) ShowLine("vanto: " + MakeVisible(text, Visible::kField));
}

namespace {

ResumeEntry PartRecordKey(const Session& s) {
  ResumeEntry key;
  key.kind = 'G';
  key.server = ResumeServer(s);
  key.remote = s.RetrResume.Remote;
  key.local = s.PartTarget;
  return key;
}

// The mode a finished download takes with the target's name: the mode of
// the file it replaces, else that of a new file.
mode_t FinalMode(const std::string& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
  return static_cast<mode_t>(0644 & ~ProcessUmask());
}

}  // namespace

bool KeepDownload(Session& s) {
  if (s.PartPath.empty()) {
    s.LocalFile.Close();
    return true;
  }
  std::string part = std::move(s.PartPath);
  std::string target = std::move(s.PartTarget);
  s.PartPath.clear();
  s.PartTarget.clear();
  // The part file was private while it grew; it opens up only now.
  if (s.LocalFile.valid()) ::fchmod(s.LocalFile.fd(), FinalMode(target));
  s.LocalFile.Close();
  if (::rename(part.c_str(), target.c_str()) == 0) {
    if (s.RetrResume.Recorded) {
      s.PartTarget = target;
      DropResumeEntry(s, PartRecordKey(s));
      s.PartTarget.clear();
      s.RetrResume.Recorded = false;
    }
    return true;
  }
  int err = errno;
  RemoveFile(part);
  s.ErrorText = Format("The download could not take the name %s: %s\r\n", target.c_str(),
                       std::strerror(err));
  return false;
}

void DiscardDownload(Session& s) {
  if (s.PartPath.empty()) return;
  s.LocalFile.Close();
  // With "Resume" a part file that has its record stays for the next
  // attempt to go on from.
  if (s.Resume != 1 || s.TransferType != 'I' || !s.RetrResume.Recorded) RemoveFile(s.PartPath);
  s.PartPath.clear();
  s.PartTarget.clear();
}

void AbandonPartFile(Session& s) {
  if (s.PartPath.empty()) return;
  s.LocalFile.Close();
  RemoveFile(s.PartPath);
  if (s.RetrResume.Recorded) DropResumeEntry(s, PartRecordKey(s));
  s.RetrResume.Recorded = false;
  s.PartPath.clear();
  s.PartTarget.clear();
}

bool RecordPartFile(Session& s) {
  struct stat st;
  if (s.RetrResume.ServerSize < 0 || s.PartPath.empty() || !s.LocalFile.valid() ||
      ::fstat(s.LocalFile.fd(), &st) != 0) {
    // Nothing to check a later attempt against: no record, and none of an
    // earlier part file either.
    DropResumeEntry(s, PartRecordKey(s));
    s.RetrResume.Recorded = false;
    return false;
  }
  ResumeEntry e = PartRecordKey(s);
  e.part = s.PartPath;
  e.dev = static_cast<uint64_t>(st.st_dev);
  e.ino = static_cast<uint64_t>(st.st_ino);
  e.size = static_cast<uint64_t>(s.RetrResume.ServerSize);
  e.stamp = s.RetrResume.ServerTime;
  s.RetrResume.Recorded = PutResumeEntry(s, e);
  return s.RetrResume.Recorded;
}

namespace {

// The part file a record names, opened when it is still the very file the
// record was made for, this job's own, beside the target and not empty.
File OpenRecordedPart(const ResumeEntry& rec, const std::string& fixed) {
  const size_t slash = fixed.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : fixed.substr(0, slash + 1);
  if (rec.part.compare(0, dir.size(), dir) != 0 || rec.part.find('/', dir.size()) != std::string::npos ||
      (rec.part != fixed && rec.part.compare(0, fixed.size() + 1, fixed + ".") != 0))
    return File();
  File f(::open(rec.part.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (!f.valid() || ::fstat(f.fd(), &st) != 0 || !IsOwnPrivateFile(st) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_dev) != rec.dev || static_cast<uint64_t>(st.st_ino) != rec.ino)
    return File();
  ::fcntl(f.fd(), F_SETFL, ::fcntl(f.fd(), F_GETFL) & ~O_NONBLOCK);
  return f;
}

// The part file of a download to `target`. 1: LocalFile and PartPath are
// set; 0: no part file can be made beside the target (the target is then
// written in place); -1: `why` tells why the download cannot go on.
int OpenPartFile(Session& s, const std::string& target, std::string& why) {
  const std::string fixed = PartFileName(target);
  s.RetrResume = RetrResumeRec{};
  s.RetrResume.Remote = s.RemoteName;
  s.PartTarget = target;
  if (s.Resume == 1 && s.TransferType == 'I') {
    // A part file kept by an earlier attempt, as its record names it.
    ResumeEntry rec;
    if (FindResumeEntry(s, PartRecordKey(s), rec)) {
      if (File f = OpenRecordedPart(rec, fixed); f.valid()) {
        s.RestartAt = static_cast<uint64_t>(f.Seek(0, SEEK_END));
        s.LocalFile = std::move(f);
        s.PartPath = rec.part;
        s.RetrResume.Candidate = true;
        s.RetrResume.EarlierSize = rec.size;
        s.RetrResume.EarlierTime = rec.stamp;
        return 1;
      }
    }
  }
  // A new part file, at the fixed name when it is free or holds only a part
  // file of this job's own; anything else standing there is left alone.
  bool foreign = false;
  struct stat st;
  if (::lstat(fixed.c_str(), &st) == 0) {
    if (IsOwnPrivateFile(st))
      RemoveFile(fixed);
    else
      foreign = true;
  }
  if (!foreign) {
    File f = File::CreateExclusive(fixed);
    if (f.valid()) {
      s.LocalFile = std::move(f);
      s.PartPath = fixed;
      return 1;
    }
    if (errno != EEXIST) {
      s.PartTarget.clear();
      return 0;  // no room beside the target
    }
  }
  std::string unique = fixed + ".XXXXXX";
  const int fd = ::mkostemp(unique.data(), O_CLOEXEC);
  if (fd < 0) {
    why = fixed + " is not this job's own part file, and no other part file can be made beside it (" +
          std::strerror(errno) + ")";
    s.PartTarget.clear();
    return -1;
  }
  LogWrite(s, "*** " + MakeVisible(fixed, Visible::kLogFile) +
                  " is not this job's own part file; it is left alone, and the download goes to " +
                  MakeVisible(unique, Visible::kLogFile) + "\r\n");
  s.LocalFile = File(fd);
  s.PartPath = unique;
  return 1;
}

// A local file given to an upload: never through another user's link in a
// shared folder.
bool UploadSourceAllowed(Session& s, const std::string& path) {
  std::string why = ForeignLinkProblem(path);
  if (why.empty()) return true;
  NoteLocalProblem(s, why);
  return false;
}

}  // namespace

bool SplitTransferArgument(Session& s) {
  s.RemoteName.clear();
  s.LocalName.clear();
  const std::string& a = s.CurrentCommand.Text;
  std::string remote, local;
  // A listing may name no remote path (the current directory); a file
  // transfer must name its remote file.
  bool remote_needed = s.CurrentCommand.Id == kCmdRETR || s.CurrentCommand.Id == kCmdSTOR;
  if (!SplitNames(a, remote, local) || (remote_needed && remote.empty())) {
    s.ErrorText = "Invalid transfer argument (expected a remote name and a local path): " +
                  MaskedArgument(s.CurrentCommand.Id, a) + "\r\n";
    return false;
  }
  s.RemoteName = std::move(remote);
  s.LocalName = std::move(local);

  if (s.CurrentCommand.Id == kCmdRETR) {
    const std::string target = MapLocalPath(s.LocalName, s.SettingsPath);
    s.PartPath.clear();
    s.PartTarget.clear();
    s.RestartAt = 0;
    s.RetrResume = RetrResumeRec{};
    const std::string cannot = Format("_lcreat()=HFILE_ERROR with Filename=%s\r\n", s.LocalName.c_str());
    std::string why;
    if (s.CreateLocalDirs == 1 && !MakeParentDirectories(target, why)) {
      FailLocal(s, FailKind::kLocalCreate, s.LocalName,
                Format("_lcreat()=HFILE_ERROR with Filename=%s (%s)\r\n", s.LocalName.c_str(),
                       why.c_str()));
      return false;
    }
    if (why = ForeignLinkProblem(target); !why.empty()) {
      NoteLocalProblem(s, why);
      FailLocal(s, FailKind::kLocalCreate, s.LocalName, cannot);
      return false;
    }
    if (s.RetrInPlace == 0 && TakesPartFile(target) && OpenPartFile(s, target, why) < 0) {
      NoteLocalProblem(s, why);
      FailLocal(s, FailKind::kLocalCreate, s.LocalName, cannot);
      return false;
    }
    if (s.PartPath.empty()) {
      s.LocalFile = File::CreateTarget(target);
      if (!s.LocalFile.valid() && errno == ENXIO) NoteLocalProblem(s, OpenFailureText(target, ENXIO));
    }
    if (!s.LocalFile.valid()) {
      FailLocal(s, FailKind::kLocalCreate, s.LocalName, cannot);
      return false;
    }
  } else if (s.CurrentCommand.Id == kCmdSTOR) {
    std::string path = MapLocalPath(s.LocalName, s.SettingsPath);
    if (!UploadSourceAllowed(s, path)) {
      FailLocal(s, FailKind::kLocalOpen, s.LocalName,
                Format("_open()=HFILE_ERROR with Filename=%s\r\n", s.LocalName.c_str()));
      return false;
    }
    s.LocalFile = IsReadableRegularFile(path) ? File::OpenRead(path) : File();
    if (!s.LocalFile.valid()) {
      if (s.NoStoreFileError == 1) {
        CommandDone(s);
        return true;
      }
      FailLocal(s, FailKind::kLocalOpen, s.LocalName,
                Format("_open()=HFILE_ERROR with Filename=%s\r\n", s.LocalName.c_str()));
      return false;
    }
  }
  return true;
}

void CountBytes(Session& s, TransferProgress& p, uint64_t n) {
  p.Bytes += n;
  s.BytesText = Format("%" PRIu64, p.Bytes);
  PanelSetText(kFieldBytes, s.BytesText);
  PanelSetText(kFieldTotal, s.ExpectedSize > 0 ? Format("%" PRIu64, s.ExpectedSize) : "");
}

void ProgressUpdate(Session& s, TransferProgress& p) {
  const uint64_t b = p.Bytes;
  const uint64_t size = s.ExpectedSize;
  const bool sized = size > 100 && b < size;

  uint64_t now = ProcessClockMs();
  uint64_t elapsed = now > p.StartTime ? (now - p.StartTime) / 1000 : 0;
  if (elapsed > 0 && elapsed != p.LastSecond) {
    uint64_t rate = b / elapsed;
    if (rate == 0) rate = 1;
    p.LastSecond = elapsed;
    if (sized) {
      uint64_t remaining = (size - b) / rate;
      uint64_t secs = remaining % 60;
      if (secs != p.LastRemaining) {
        p.LastRemaining = secs;
        PanelSetText(kFieldRemaining, FormatRemaining(remaining));
      }
    }
    PanelSetText(kFieldRate, FormatRate(rate));
  }

  if (sized) {
    // b < size, so the percentage is below 100 and fits an int.
    uint64_t percent = static_cast<uint64_t>(static_cast<unsigned __int128>(b) * 100 / size);
    if (percent != p.LastPercent && percent != 100) {
      int pc = static_cast<int>(percent);
      PanelSetText(kFieldPercent, Format("%d%%", pc));
      ShowProgressBar(s, pc);
      if (PanelIsMinimised()) PanelSetTitle(Format("[%d%%] VANTO", pc));
      p.LastPercent = percent;
    }
  }
}

void ShowProgressBar(Session& s, int percent) {
  int n = std::clamp(percent, 0, 100) * 100 / 157;
  if (n == s.ProgressDisplay.BarBullets) return;
  s.ProgressDisplay.BarBullets = n;
  PanelSetText(kFieldBar, std::string(static_cast<size_t>(n), '\x95'));
}

std::string FormatRate(uint64_t r) {
  if (r < 1000) return Format("%" PRIu64 " bps", r);
  return Format("%" PRIu64 ".%.2" PRIu64 " kbps", r / 1000, (r % 1000) / 10);
}

std::string FormatRemaining(uint64_t q) {
  int secs = static_cast<int>(q % 60);
  int mins = static_cast<int>((q / 60) % 60);
  int hours = static_cast<int>(std::min<uint64_t>(q / 3600, 9));
  if (hours != 0) return Format("%d:%.2d:%.2d", hours, mins, secs);
  if (mins != 0) return Format("%d:%.2d", mins, secs);
  return Format(":%.2d", secs);
}

std::string FormatStatHeading(const std::string& asctime) {
  return "\r\n" + Format("VANTO v%s %s", kVersion, asctime.c_str()) + "\r\n\r\n" +
         "#     Filename          Bytes Transmitted       Bytes/sec       Elapsed Time(HH:MM:SS)\r\n";
}

std::string FormatStatRow(int row, const std::string& name, uint64_t bytes,
                          uint64_t elapsed_seconds) {
  uint64_t per_second = bytes / (elapsed_seconds == 0 ? 1 : elapsed_seconds);
  return Format("%-6d%-18s%-24" PRIu64 "%-16" PRIu64 "%-" PRIu64 ":%.2d:%.2d\r\n", row,
                BaseName(name).c_str(), bytes, per_second, elapsed_seconds / 3600,
                static_cast<int>((elapsed_seconds / 60) % 60),
                static_cast<int>(elapsed_seconds % 60));
}

bool WriteStatLine(Session& lane, uint64_t start_ms, uint64_t end_ms, uint64_t bytes,
                   const std::string& name) {
  // One statistics file for the run, its rows numbered across connections.
  Session& s = LeadOf(lane);
  if (!s.StatFileOpen) return true;
  // Whole seconds of each clock value, subtracted.
  uint64_t start_s = start_ms / 1000;
  uint64_t end_s = end_ms / 1000;
  uint64_t elapsed = end_s > start_s ? end_s - start_s : 0;
  ProgressDisplayRec& d = s.ProgressDisplay;
  if (!d.StatHeadingWritten) {
    d.StatHeadingWritten = true;
    s.StatFile.Write(FormatStatHeading(AsctimeNow()));
  }
  s.StatFile.Write(FormatStatRow(d.StatNextRow++, name, bytes, elapsed));
  return true;
}

void ResetStatistics(Session& s) {
  s.ProgressDisplay.StatHeadingWritten = false;
  s.ProgressDisplay.StatNextRow = 1;
}

std::string ShortenName(const std::string& name, size_t max, size_t keep) {
  if (name.size() <= max) return name;
  if (keep >= name.size()) return ".." + name;
  return ".." + name.substr(name.size() - keep);
}

}  // namespace vanto
