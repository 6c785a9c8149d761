/*
 * Keeps the run's resume records in one text file, one line per record: a kind ('G' or 'P'), the
 * server, remote name, local name, part file, device, inode, size and stamp. Load reads that file
 * only when it is the job's own private file, ParseResumeRecords turns its lines into entries, and
 * Save writes a whole new file and renames it over the old one. FindResumeEntry, PutResumeEntry
 * and DropResumeEntry each load the file afresh, change the list and save it, so the only state
 * kept between calls is the path cached on the lead session.
 */
#include "transfer/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "platform/files.h"
#include "platform/text.h"

namespace vanto {
namespace {

// Written first by FormatResumeRecords; ParseResumeRecords skips it like any line starting with
// '#'.
constexpr std::string_view kHeading = "# VANTO resume records 1\n";

// A field of a record line: blanks, control characters, '%' and a lone
// "-" are written as %XX, so that any name fits on one line; "-" alone
// stands for an empty field.
std::string Encode(std::string_view v) {
  // A lone "-" is escaped below, so "-" always means empty and "%2D" decodes back to "-".
  if (v.empty()) return "-";
  std::string out;
  for (unsigned char c : v) {
    // Bytes up to 0x20 include the blank and the newline, which would otherwise split a field or a
    // record; "a b" becomes "a%20b".
    if (c <= 0x20 || c == 0x7f || c == '%' || (c == '-' && v.size() == 1)) {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Decode(std::string_view f, std::string& out) {
  out.clear();
  if (f == "-") return true;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    // A '%' needs two more characters: "x%4" fails, "x%41" gives "xA".
    if (i + 2 >= f.size()) return false;
    int hi = HexValue(f[i + 1]), lo = HexValue(f[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // An empty field, as two blanks in a row would give, is rejected; only "-" stands for empty.
  return !out.empty();
}

bool Number(std::string_view f, uint64_t& v) {
  // No uint64_t has more than 20 digits; from_chars also fails on overflow, and any trailing
  // character fails the end check.
  if (f.empty() || f.size() > 20) return false;
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  return ec == std::errc() && end == f.data() + f.size();
}

bool ParseLine(std::string_view line, ResumeEntry& e) {
  std::string_view fields[9];
  size_t n = 0;
  // At most nine fields are taken; text left after the ninth makes the line invalid.
  while (!line.empty() && n < 9) {
    size_t blank = line.find(' ');
    fields[n++] = line.substr(0, blank);
    line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  }
  if (n != 9 || !line.empty()) return false;
  if (fields[0] != "G" && fields[0] != "P") return false;
  e.kind = fields[0][0];
  // Server, remote and local names must be present; part and stamp may be "-".
  return Decode(fields[1], e.server) && Decode(fields[2], e.remote) &&
         Decode(fields[3], e.local) && Decode(fields[4], e.part) && Number(fields[5], e.dev) &&
         Number(fields[6], e.ino) && Number(fields[7], e.size) && Decode(fields[8], e.stamp) &&
         !e.server.empty() && !e.remote.empty() && !e.local.empty();
}

// The records file as it stands: empty when there is none, or when what
// stands there is not the job's own private file (which is then left alone,
// and said so in the log).
std::vector<ResumeEntry> Load(Session& s, const std::string& path) {
  // O_NOFOLLOW refuses a link in place of the file, and O_NONBLOCK keeps the open from waiting on
  // a FIFO.
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  auto refuse = [&s](const std::string& why) {
    // The log line comes once per session; later refusals only return no records.
    if (!s.ResumeRecordsRefused)
      LogWrite(s, "*** " + MakeVisible(why, Visible::kLogFile) + "; its resume records are not used\r\n");
    s.ResumeRecordsRefused = true;
    return std::vector<ResumeEntry>{};
  };
  if (!f.valid()) return errno == ENOENT ? std::vector<ResumeEntry>{} : refuse(OpenFailureText(path, errno));
  struct stat st;
  if (::fstat(f.fd(), &st) != 0 || !IsOwnPrivateFile(st) ||
      static_cast<uint64_t>(st.st_size) > kMaxResumeFile)
    return refuse(path + " is not this job's own private file");
  std::string text;
  char block[16384];
  for (;;) {
    int64_t got = f.Read(block, sizeof block);
    if (got <= 0) break;
    text.append(block, static_cast<size_t>(got));
    // A file that grows past the limit while being read gives no records.
    if (text.size() > kMaxResumeFile) return {};
  }
  return ParseResumeRecords(text);
}

// Replaces the records file whole (a new file, then a rename), or removes
// it when no record is left. False when it cannot be written.
bool Save(Session& s, const std::string& path, const std::vector<ResumeEntry>& entries) {
  if (entries.empty()) {
    // A file already gone counts as success.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    LogWrite(s, "*** " + MakeVisible(OpenFailureText(path, errno), Visible::kLogFile) + "\r\n");
    return false;
  }
  std::string temp = path + ".XXXXXX";
  // The new file is made beside the records, so the rename replaces them in one step.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    LogWrite(s, "*** " + MakeVisible(OpenFailureText(path, errno), Visible::kLogFile) +
                    "; the resume records cannot be kept\r\n");
    return false;
  }
  File f(fd);
  const std::string text = FormatResumeRecords(entries);
  // Load accepts only a private file, so the mode is set before anything is written.
  bool ok = ::fchmod(f.fd(), 0600) == 0 &&
            f.Write(text) == static_cast<int64_t>(text.size());
  f.Close();
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  // errno is kept before unlink can change it.
  int err = errno;
  ::unlink(temp.c_str());
  LogWrite(s, "*** " + MakeVisible(OpenFailureText(path, err), Visible::kLogFile) +
                  "; the resume records cannot be kept\r\n");
  return false;
}

}  // namespace

std::vector<ResumeEntry> ParseResumeRecords(std::string_view text) {
  std::vector<ResumeEntry> out;
  // Records past kMaxResumeEntries are not read; blank, comment and malformed lines are dropped.
  while (!text.empty() && out.size() < kMaxResumeEntries) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    ResumeEntry e;
    if (ParseLine(line, e)) out.push_back(std::move(e));
  }
  return out;
}

std::string FormatResumeRecords(const std::vector<ResumeEntry>& entries) {
  std::string out(kHeading);
  for (const ResumeEntry& e : entries) {
    // Any kind other than 'P' is written as 'G'.
    out += e.kind == 'P' ? 'P' : 'G';
    out += ' ' + Encode(e.server) + ' ' + Encode(e.remote) + ' ' + Encode(e.local) + ' ' +
           Encode(e.part) + ' ' + std::to_string(e.dev) + ' ' + std::to_string(e.ino) + ' ' +
           std::to_string(e.size) + ' ' + Encode(e.stamp) + '\n';
  }
  return out;
}

std::string ResumeServer(const Session& s) { return s.HostName + ":" + std::to_string(s.Port); }

std::string ResumeRecordsPath(Session& lane) {
  // One place for the run's records, whichever connection asks.
  Session& s = LeadOf(lane);
  // Worked out once per run and cached on the lead session.
  if (!s.ResumeRecordsPath.empty()) return s.ResumeRecordsPath;
  const std::string beside = s.ScriptSettingsPath + ".resume";
  std::string path = beside;
  struct stat st;
  const size_t slash = beside.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : slash == 0 ? "/" : beside.substr(0, slash);
  // The path beside the settings stays when that file already exists or its folder takes new
  // files; otherwise the private runtime folder is used when one is given.
  if (::lstat(beside.c_str(), &st) != 0 && ::access(dir.c_str(), W_OK | X_OK) != 0) {
    // The script's folder takes no new files: the records live with the
    // user's other private run files.
    std::string dir_private = PrivateRuntimeDir(nullptr);
    if (!dir_private.empty()) path = dir_private + "/" + RuntimeFileName(s.ScriptSettingsPath, ".resume");
  }
  s.ResumeRecordsPath = path;
  return path;
}

bool FindResumeEntry(Session& s, const ResumeEntry& want, ResumeEntry& found) {
  // The first record with the same key wins.
  for (ResumeEntry& e : Load(s, ResumeRecordsPath(s))) {
    if (e.SameKey(want)) {
      found = std::move(e);
      return true;
    }
  }
  return false;
}

bool PutResumeEntry(Session& s, const ResumeEntry& e) {
  const std::string path = ResumeRecordsPath(s);
  std::vector<ResumeEntry> all = Load(s, path);
  std::erase_if(all, [&e](const ResumeEntry& o) {
    // For downloads, a record for the same local file under another key goes too, so each local
    // target has at most one 'G' record.
    return o.SameKey(e) || (e.kind == 'G' && o.kind == 'G' && o.local == e.local);
  });
  // The oldest records give way to new ones.
  while (all.size() >= kMaxResumeEntries) all.erase(all.begin());
  all.push_back(e);
  return Save(s, path, all);
}

void DropResumeEntry(Session& s, const ResumeEntry& e) {
  const std::string path = ResumeRecordsPath(s);
  std::vector<ResumeEntry> all = Load(s, path);
  const size_t before = all.size();
  std::erase_if(all, [&e](const ResumeEntry& o) { return o.SameKey(e); });
  // Nothing removed, nothing rewritten: dropping a record that does not exist leaves the file
  // untouched.
  if (all.size() != before) Save(s, path, all);
}

}  // namespace vanto
