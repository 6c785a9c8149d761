/*
 * Checks the program's and the script's settings files line by line and collects findings (file,
 * line number, text) about lines a run would ignore or misread. CheckSettingsFiles makes one
 * FileCheck per file, and its Role decides which sections count as read. IniForEach feeds each
 * line to Take, which passes it to Section or Key. Section sets the place that the following keys
 * fall under, and Key judges each key by that place, by earlier lines of the same name, and by the
 * KnownSettings and SettingRanges tables.
 */
#include "script/settings_check.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "core/settings.h"
#include "platform/ini.h"
#include "platform/text.h"

namespace vanto {
namespace {

// A settings file of thousands of slips says enough with its first ones.
constexpr size_t kMostPerFile = 50;
// Names and values from a file are shown up to this many characters.
constexpr size_t kMostShown = 60;

// Cuts a long name or value to its first 60 characters and adds "...", so one long line cannot
// swamp a finding; the cut is made before MakeVisible.
std::string Shown(std::string_view text) {
  if (text.size() > kMostShown) return MakeVisible(text.substr(0, kMostShown), Visible::kField) + "...";
  return MakeVisible(text, Visible::kField);
}

// Edits (insert, delete, replace) between two names, without regard to case.
size_t Distance(std::string_view a, std::string_view b) {
  // Edit distance kept in one row: row[j] holds the cost of the first i letters of x against the
  // first j of y, and diagonal keeps the previous row's row[j-1] before it is overwritten.
  // Example: "Setings" against "settings" gives 1, one inserted t.
  const std::string x = AsciiLower(a), y = AsciiLower(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// A case-insensitive linear search; null when the name is not a known setting.
const KnownSetting* FindKnown(const std::string& name) {
  const std::string wanted = AsciiLower(name);
  for (const KnownSetting& k : KnownSettings())
    if (AsciiLower(k.key) == wanted) return &k;
  return nullptr;
}

// A key missing from SettingRanges is not a number setting and gets no value check.
const SettingRange* FindRange(const std::string& key) {
  const std::string wanted = AsciiLower(key);
  for (const SettingRange& r : SettingRanges())
    if (AsciiLower(r.key) == wanted) return &r;
  return nullptr;
}

// {0,1} gives "0 or 1", TimeOut's {1, INT_MAX} gives "1 or more", RetryWait's {0,300} gives "0 to
// 300".
std::string RangeText(const SettingRange& r) {
  if (r.lowest == 0 && r.highest == 1) return "0 or 1";
  if (r.highest == INT_MAX) return std::to_string(r.lowest) + " or more";
  return std::to_string(r.lowest) + " to " + std::to_string(r.highest);
}

// What a run makes of a number setting's value, when that is not what it
// looks like; empty when the value is fine.
std::string ValueProblem(const std::string& key, const std::string& value) {
  const SettingRange* range = FindRange(key);
  if (range == nullptr) return "";
  const std::string shown = "'" + Shown(key) + "=" + Shown(value) + "'";
  bool digits = false;
  const int n = IniIntValue(value, &digits);
  // The tests run from empty to unparsable to out of range, so one value earns at most one
  // finding. Example: TimeOut=0 is a number but below 1, so it is out of range.
  if (value.empty()) return "'" + Shown(key) + "' has no value: a run reads it as 0";
  if (!digits) return shown + " is not a number: a run reads it as 0";
  if (n < range->lowest || n > range->highest)
    return shown + " is out of range: " + Shown(key) + " takes " + RangeText(*range);
  return "";
}

// kBoth is used when program and script share one file; kIgnored marks a section whose keys are
// skipped without findings.
enum class Role { kProgram, kScript, kBoth };
enum class Place { kNone, kSettings, kStatus, kDrives, kIgnored };

// One pass over one file. Findings go into the caller's vector, which must outlive the object.
class FileCheck {
 public:
  FileCheck(std::string path, Role role, std::string script_file, std::string program_file,
            std::vector<SettingsFinding>& out)
      : path_(std::move(path)), role_(role),
        script_file_(MakeVisible(script_file, Visible::kField)),
        program_file_(MakeVisible(program_file, Visible::kField)), out_(out) {}

  void Run() {
    const bool read = IniForEach(path_, [this](const IniLine& line) {
      Take(line);
      return count_ < kMostPerFile;
    });
    if (!read && errno != ENOENT)
      Add(0, std::string("cannot be read (") + std::strerror(errno) +
                 "): a run reads none of its settings");
    if (count_ >= kMostPerFile) Add(0, "more findings in this file are not listed");
  }

 private:
  void Add(uint64_t line, std::string text) {
    ++count_;
    out_.push_back({path_, line, std::move(text)});
  }

  // [Settings] is read from every file, [Drives] only from the program's, and [STATUS] only from
  // the script's; a shared file reads all three.
  bool Reads(const std::string& section) const {
    if (section == "settings") return true;
    if (section == "drives") return role_ != Role::kScript;
    if (section == "status") return role_ != Role::kProgram;
    return false;
  }

  void Section(const IniLine& line) {
    const std::string name = AsciiLower(line.name);
    const std::string shown = "[" + Shown(line.name) + "]";
    // Names are compared lowercased, so [settings] after [Settings] counts as a second section.
    const bool again = !seen_.insert(name).second;
    if (again) {
      if (Reads(name))
        Add(line.number, "a second " + shown + " section: only the first one is read, so the "
                         "keys under this one are ignored");
      place_ = Place::kIgnored;
    } else if (Reads(name)) {
      place_ = name == "settings" ? Place::kSettings : name == "status" ? Place::kStatus : Place::kDrives;
    } else if (name == "drives") {
      Add(line.number, "[Drives] is read from " + program_file_ +
                           " only: the drive letters under it are ignored here");
      place_ = Place::kIgnored;
    } else if (name == "status") {
      Add(line.number, "[STATUS] is not read here: the outcome is written to the script's own "
                       "settings file " + script_file_);
      place_ = Place::kIgnored;
    } else {
      // Only sections this file reads are suggested, within two edits; if several qualify, the
      // last in the list wins. Example: [Setings] is one edit from [Settings].
      std::string nearest;
      for (const char* known : {"Settings", "Drives", "STATUS"})
        if (Reads(AsciiLower(known)) && Distance(name, known) <= 2) nearest = known;
      Add(line.number, "section " + shown + " is not read" +
                           (nearest.empty() ? "" : " (did you mean [" + nearest + "]?)") +
                           ": the keys under it are ignored");
      place_ = Place::kIgnored;
    }
  }

  void Key(const IniLine& line) {
    const std::string key = "'" + Shown(line.name) + "'";
    switch (place_) {
      case Place::kIgnored:
        return;
      case Place::kNone:
        Add(line.number, key + " stands before any [section]: it is ignored (put it under "
                               "[Settings])");
        return;
      case Place::kStatus:
        // ExitCode is expected under [STATUS], where a run records its outcome, so it earns no
        // finding.
        if (AsciiLower(line.name) == "exitcode") return;
        Add(line.number, key + " is under [STATUS], where no setting is read (a line appended "
                               "with >> lands there): it is ignored; move it into [Settings]");
        return;
      case Place::kDrives: {
        const std::string letter = AsciiLower(line.name);
        // A drive key must be one letter from a to z in either case. The first line for a letter
        // is recorded even when its target draws a warning, and a later line for that letter names
        // it.
        if (letter.size() != 1 || letter[0] < 'a' || letter[0] > 'z') {
          Add(line.number, key + " under [Drives] is not a drive letter: it is ignored");
        } else if (auto [at, fresh] = drives_.emplace(letter, line.number); !fresh) {
          Add(line.number, "drive " + Shown(line.name) + " is mapped again: line " +
                               std::to_string(at->second) + " is the one read");
        } else if (line.value.empty() || line.value[0] != '/') {
          Add(line.number, "drive " + Shown(line.name) + " maps to '" + Shown(line.value) +
                               "', which is not an absolute path: " +
                               (line.value.empty() ? "its paths name the root /"
                                                   : "its paths are taken from the current "
                                                     "directory"));
        }
        return;
      }
      case Place::kSettings:
        break;
    }
    // Only keys under [Settings] get here. Each test that finds a problem ends the check, so a
    // repeated key or a script-only key in the program file never has its value judged.
    const KnownSetting* known = FindKnown(line.name);
    if (known == nullptr) {
      const std::string nearest = NearestSettingKey(line.name);
      Add(line.number, "unknown key " + key +
                           (nearest.empty() ? "" : " (did you mean '" + nearest + "'?)") +
                           ": it is ignored");
      return;
    }
    // The lowercased name maps to its first line, so 'timeout' after 'TimeOut' is a repeat.
    if (auto [at, fresh] = keys_.emplace(AsciiLower(line.name), line.number); !fresh) {
      Add(line.number, key + " is set again: the value on line " + std::to_string(at->second) +
                           " is the one read, this one is ignored");
      return;
    }
    if (role_ == Role::kProgram && known->files == "script") {
      Add(line.number, key + " is read from the script's own settings file only (" +
                           script_file_ + "): here it is ignored");
      return;
    }
    if (std::string why = ValueProblem(line.name, line.value); !why.empty()) Add(line.number, why);
  }

  void Take(const IniLine& line) {
    switch (line.kind) {
      case IniLine::Kind::kSection:
        Section(line);
        break;
      case IniLine::Kind::kKey:
        Key(line);
        break;
      case IniLine::Kind::kOther:
        // A malformed line in an ignored section stays silent like its keys; before any section it
        // is reported.
        if (place_ != Place::kIgnored)
          Add(line.number, "this line is neither a [section], a key=value nor a ;remark: it is "
                           "ignored");
        break;
    }
  }

  const std::string path_;
  const Role role_;
  const std::string script_file_;
  const std::string program_file_;
  std::vector<SettingsFinding>& out_;
  // Counts every finding added for this file, the closing note included.
  size_t count_ = 0;
  // Stays kNone until the first section header, so keys above it are reported.
  Place place_ = Place::kNone;
  // seen_ holds lowercased section names; keys_ and drives_ map a lowercased key or letter to the
  // line that first set it.
  std::set<std::string> seen_;
  std::map<std::string, uint64_t> keys_;
  std::map<std::string, uint64_t> drives_;
};

}  // namespace

// Inclusive bounds of each number setting, matched case-insensitively by FindRange; Parallel's
// upper bound is kMaxParallel.
const std::vector<SettingRange>& SettingRanges() {
  static const std::vector<SettingRange> ranges = {
      {"Template", 0, 1},           {"AppendLogFile", 0, 1},      {"AppendStatFile", 0, 1},
      {"AppendErrorLogFile", 0, 1}, {"Silent", 0, 1},             {"Debug", 0, 1},
      {"DebugEx", 0, 1},            {"DebugMessages", 0, 1},      {"StrictScript", 0, 1},
      {"TimeOut", 1, INT_MAX},      {"PASVMode", 0, 1},           {"EPSVMode", 0, 1},
      {"FTPS", 0, 2},               {"FTPSVerify", 0, 1},         {"FTPSProtectData", 0, 1},
      {"550DeleteOverRide", 0, 1},  {"DeleteOverRide", 0, 1},     {"DELR550OverRide", 0, 1},
      {"DirCmdCanDoNothing", 0, 1}, {"HTTPNoOverWrite", 0, 1},    {"NoStoreFileError", 0, 1},
      {"MaxRunTime", 0, 2000000},   {"Retries", 0, INT_MAX},      {"RetryWait", 0, 300},
      {"CreateLocalDirs", 0, 1},    {"SingleRun", 0, 1},          {"Resume", 0, 1},
      {"StoreTempName", 0, 1},      {"RetrInPlace", 0, 1},        {"NOgethostname", 0, 1},
      {"BringToTop", 0, 1},         {"Blocking", 0, 1},           {"DELLCanDoNothing", 0, 1},
      {"MPUTCanDoNothing", 0, 1},   {"DialRetry", 1, INT_MAX},    {"DialWait", 1, INT_MAX},
      {"PORTAnyPeer", 0, 1},        {"PASVUseReplyAddress", 0, 1}, {"StartDelay", 0, 60000},
      {"Parallel", 1, kMaxParallel},
  };
  return ranges;
}

// Names over 60 characters get no suggestion. The closest key wins, and the first of equals is
// kept. A match must be within two edits (three when either name has 10 or more letters) and below
// the word's length, so a two-letter word is never offered a name two edits away. Example:
// "Retrys" is two edits from "Retries".
std::string NearestSettingKey(const std::string& word) {
  if (word.size() > kMostShown) return "";
  std::string best;
  size_t best_distance = SIZE_MAX;
  for (const KnownSetting& k : KnownSettings()) {
    const size_t d = Distance(word, k.key);
    if (d < best_distance) {
      best_distance = d;
      best = k.key;
    }
  }
  // A slip of a letter or two; a long name may have three.
  const size_t allowed = std::max<size_t>(word.size(), best.size()) >= 10 ? 3 : 2;
  return best_distance <= allowed && best_distance < word.size() ? best : "";
}

std::vector<SettingsFinding> CheckSettingsFiles(const Session& s) {
  std::vector<SettingsFinding> out;
  // A shared file is checked once as kBoth, so its lines are not reported twice; otherwise the
  // program file's findings come before the script file's.
  if (s.SettingsPath == s.ScriptSettingsPath) {
    FileCheck(s.SettingsPath, Role::kBoth, s.ScriptSettingsPath, s.SettingsPath, out).Run();
  } else {
    FileCheck(s.SettingsPath, Role::kProgram, s.ScriptSettingsPath, s.SettingsPath, out).Run();
    FileCheck(s.ScriptSettingsPath, Role::kScript, s.ScriptSettingsPath, s.SettingsPath, out).Run();
  }
  return out;
}

}  // namespace vanto
