// The script parser. The script is held in memory as loaded (bare LF line
// ends turned into CR LF); each call takes one command line from it, or from
// the temporary script of a multi-file command while one is active, and
// leaves the command's argument in CurrentCommand.Text.

#include "script/parser.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "script/command_table.h"

namespace vanto {
namespace {

constexpr char kCR = '\r';
constexpr char kLF = '\n';
constexpr char kBlank = ' ';

// Looks the command word up and applies the keyword's side effects; the
// line itself is rewritten for ASCII and BINARY.
void ApplyKeyword(Session& s, std::string_view word, std::string& line) {
  s.CurrentCommand.Id = kCmdNONE;
  if (const CommandWord* found = FindCommandWord(word)) {
    const CommandWord& k = *found;
    s.CurrentCommand.Id = k.id;
    switch (k.effect) {
      case WordEffect::kNone:
        break;
      case WordEffect::kAscii:
        line = "TYPE A";
        break;
      case WordEffect::kBinary:
        line = "TYPE I";
        break;
      case WordEffect::kPort:
        if (s.PASVMode == 1) s.CurrentCommand.Id = kCmdPASV;
        break;
      case WordEffect::kUnique:
        s.StoreUnique = 1;
        break;
      case WordEffect::kAppend:
        s.StoreAppend = 1;
        break;
      case WordEffect::kSkipExisting:
        s.SkipExistingLocal = 1;
        break;
      case WordEffect::kPasv:
        s.PASVMode = 1;
        break;
    }
  }
}

// Reading position over the script text. A read at the end sees NUL, and the
// position never moves past the end.
class ScriptCursor {
 public:
  explicit ScriptCursor(Session& s)
      : s_(s), len_(std::min<uint64_t>(s.ScriptLength, s.ScriptText.size())) {
    if (s_.ScriptPos > len_) s_.ScriptPos = len_;
  }
  bool AtEnd() const { return s_.ScriptPos >= len_; }
  char Peek() const { return AtEnd() ? '\0' : s_.ScriptText[s_.ScriptPos]; }
  void Advance() {
    if (!AtEnd()) ++s_.ScriptPos;
  }
  void SkipRun(char c) {
    while (!AtEnd() && Peek() == c) Advance();
  }
  uint64_t Pos() const { return s_.ScriptPos; }

 private:
  Session& s_;
  uint64_t len_;
};

// Collects one command line from the script text and moves past its line end
// and the blank line after it. `start` receives the position of the first
// byte of the collected text: reading again from there yields the same line.
std::string CollectScriptLine(Session& s, uint64_t& start) {
  ScriptCursor cur(s);
  std::string text;
  start = cur.Pos();
  while (!cur.AtEnd()) {
    const char c = cur.Peek();
    if (c == kCR) break;  // the CR stays unread
    if (text.empty() && (c == kLF || c == kBlank)) {
      // leading line feeds and blanks are skipped
    } else if (c == ';') {
      // A remark: it and everything collected from this line are dropped.
      while (!cur.AtEnd() && cur.Peek() != kLF) cur.Advance();
      text.clear();
    } else if (c == '=' && text.size() < 4) {
      // A short label such as "1=" in front of the command is dropped.
      text.clear();
    } else {
      if (text.empty()) start = cur.Pos();
      text.push_back(c);
    }
    cur.Advance();
    if (text.empty() && cur.Peek() == kCR) cur.Advance();
  }

  // The line end, then at most one empty or blank line after it.
  if (cur.Peek() == kCR) cur.Advance();
  if (cur.Peek() == kLF) cur.Advance();
  if (cur.Peek() == kBlank) cur.SkipRun(kBlank);
  if (cur.Peek() == kCR) cur.SkipRun(kCR);
  if (cur.Peek() == kLF) cur.SkipRun(kLF);
  return text;
}

// A line of the main script: keyword, flags, and the four-character rule.
// Returns the position to read again from if the command has to wait for a
// data connection.
uint64_t ParseScriptLine(Session& s) {
  uint64_t start = 0;
  std::string line = CollectScriptLine(s, start);
  if (line.find('\0') != std::string::npos) {
    // Everything after the NUL would be lost on the way to the server or the
    // file system: the sequencer refuses such a line, naming it.
    const auto first = s.ScriptText.begin();
    const auto end = first + static_cast<std::ptrdiff_t>(start);
    s.NulLineNumber = 1 + static_cast<uint64_t>(std::count(first, end, kLF));
  }
  if (line.empty()) {
    line = "NONE";
    s.CurrentCommand.Id = kCmdNONE;
  }

  s.IdleSeconds = 0;
  const size_t blank = line.find(kBlank);
  const std::string word = line.substr(0, blank);
  ApplyKeyword(s, word, line);

  // A line of four characters or fewer carries no argument (so "CD x" has
  // none either).
  if (line.size() < 5 || line[4] == '\0') line.clear();
  s.CurrentCommand.Text = std::move(line);
  return start;
}

// The next line of the temporary script, without its line end. Bytes are
// read one at a time and counted in TempScriptOffset, so that NLST knows
// where its own line ended.
std::string ReadTempLine(Session& s) {
  // The line is taken up to a CR, a zero byte or the end of the file; then
  // one byte for its LF and one more to look ahead. The file is read in
  // blocks and then positioned exactly where reading byte by byte would
  // leave it.
  File& f = s.TempScriptFile;
  const int64_t start = f.Seek(0, SEEK_CUR);
  std::string text;
  size_t term = std::string::npos;
  bool eof = start < 0;
  char block[4096];
  while (!eof) {
    const int64_t n = f.Read(block, sizeof block);
    if (n <= 0) {
      eof = true;
      break;
    }
    const size_t from = text.size();
    text.append(block, static_cast<size_t>(n));
    if (term == std::string::npos) {
      for (size_t i = from; i < text.size(); ++i) {
        if (text[i] == kCR || text[i] == '\0') {
          term = i;
          break;
        }
      }
    }
    // The terminator, its LF and the look-ahead byte are in.
    if (term != std::string::npos && text.size() >= term + 3) break;
  }
  std::string line;
  size_t consumed = text.size();
  bool moreLines = false;
  if (term == std::string::npos) {
    line = std::move(text);
  } else {
    line.assign(text, 0, term);
    consumed = std::min(text.size(), term + 2);  // the terminator and the LF
    moreLines = text.size() > term + 2;          // the look-ahead found a byte
    if (moreLines) ++consumed;
  }
  s.TempScriptOffset += static_cast<int64_t>(consumed);
  if (start >= 0) f.Seek(start + static_cast<int64_t>(consumed), SEEK_SET);

  const bool nlst = !line.empty() && line[0] == 'N';
  if (!moreLines && !nlst) {
    // Finished: the line just read still runs, then the main script goes on.
    s.TempScriptActive = 0;
    f.Close();
    RemoveFile(s.TempScriptPath);
  } else {
    // Step back over the look-ahead. An NLST line at the end keeps the file
    // open: NLST appends the follow-up lines behind it.
    f.Seek(-1, SEEK_CUR);
    --s.TempScriptOffset;
  }
  return line;
}

// The first byte of the temporary script's next line, without taking it;
// 0 when there is none.
char PeekTempLine(Session& s) {
  File& f = s.TempScriptFile;
  if (s.TempScriptActive != 1 || !f.valid()) return 0;
  char c = 0;
  const int64_t at = f.Seek(0, SEEK_CUR);
  if (at < 0 || f.Read(&c, 1) != 1) c = 0;
  if (at >= 0) f.Seek(at, SEEK_SET);
  return c;
}

// A generated line becomes the current command: its first letter names it.
void TakeGeneratedLine(Session& s, std::string line) {
  switch (line.empty() ? '\0' : line[0]) {
    case 'P':
      s.CurrentCommand.Id = s.PASVMode == 1 ? kCmdPASV : kCmdPORT;
      break;
    case 'R':
      s.CurrentCommand.Id = kCmdRETR;
      break;
    case 'S':
      s.CurrentCommand.Id = kCmdSTOR;
      break;
    case 'D':
      s.CurrentCommand.Id = kCmdDELR;
      break;
    case 'T':
      s.CurrentCommand.Id = kCmdTYPE;
      break;
    case 'N':
      s.CurrentCommand.Id = kCmdNLST;
      break;
    case 'K':
      s.CurrentCommand.Id = kCmdKILL;
      break;
    default:
      break;  // the identifier keeps its previous value
  }
  s.CurrentCommand.Text = std::move(line);
}

// A line of the temporary script, as the next step.
void ReadTempScriptLine(Session& s) {
  --s.CommandCount;  // the sequencer adds it back: these steps do not count
  TakeGeneratedLine(s, ReadTempLine(s));
}

// The argument is everything after the first blank of the line (further
// blanks belong to it); a line without a blank has none.
void KeepArgumentOnly(std::string& text) {
  if (text.empty()) return;
  const size_t blank = text.find(kBlank);
  if (blank == std::string::npos) {
    text.clear();
  } else {
    text.erase(0, blank + 1);
  }
}

// The next step that a retry replays ("Retries"), in place of a script
// line: true with CurrentCommand set, false when nothing is left to replay.
bool NextReplayedStep(Session& s) {
  std::vector<CurrentCommandRec>& replay = s.Retry.Replay;
  if (replay.empty()) return false;
  s.CurrentCommand = replay.front();
  replay.erase(replay.begin());
  --s.CommandCount;  // the sequencer adds it back: a replayed step does not count
  return true;
}

// The next of the lines a connection has taken for its file, as its step.
void TakeTakenLine(Session& s) {
  --s.CommandCount;  // the sequencer adds it back: these steps do not count
  TakeGeneratedLine(s, std::move(s.Lane.Lines.front()));
  s.Lane.Lines.pop_front();
}

}  // namespace

std::vector<std::string> TakeFileLines(Session& lead) {
  std::vector<std::string> lines;
  const bool deleting = lead.MultiCommand == kCmdDELR;
  const char first = PeekTempLine(lead);
  if (first != (deleting ? 'D' : 'P')) return lines;
  lines.push_back(ReadTempLine(lead));
  if (deleting) return lines;
  for (char c = PeekTempLine(lead); c == 'R' || c == 'S' || c == 'D'; c = PeekTempLine(lead))
    lines.push_back(ReadTempLine(lead));
  return lines;
}

bool NoFileLinesLeft(Session& s) {
  const char c = PeekTempLine(s);
  return c == 0 || c == 'K';
}

bool LoadScript(Session& s) {
  try {
    File f = File::OpenRead(s.ScriptPath);
    if (!f.valid()) return false;
    struct stat st;
    if (::fstat(f.fd(), &st) != 0 || S_ISDIR(st.st_mode)) return false;

    std::vector<char> raw;
    std::vector<char> block(64 * 1024);
    for (;;) {
      const int64_t n = f.Read(block.data(), block.size());
      if (n < 0) return false;
      if (n == 0) break;
      raw.insert(raw.end(), block.begin(), block.begin() + n);
    }

    // A bare LF ends a line just as CR LF does: make every line end CR LF.
    std::vector<char> text;
    text.reserve(raw.size() + raw.size() / 16);
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == kLF && (i == 0 || raw[i - 1] != kCR)) text.push_back(kCR);
      text.push_back(raw[i]);
    }

    s.ScriptLength = text.size();
    s.ScriptText = std::move(text);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::string PeekScriptLine(Session& s, uint64_t from, uint64_t* start) {
  const uint64_t saved = s.ScriptPos;
  s.ScriptPos = from;
  uint64_t begin = 0;
  std::string text = CollectScriptLine(s, begin);
  s.ScriptPos = saved;
  if (start != nullptr) *start = begin;
  return text;
}

int NextLaneCommand(Session& lane) {
  if (NextReplayedStep(lane)) {
    lane.Retry.ScriptStep = true;
    return lane.CurrentCommand.Id;
  }
  lane.Retry.ScriptStep = false;
  if (lane.Lane.Lines.empty()) return kCmdNONE;
  TakeTakenLine(lane);
  KeepArgumentOnly(lane.CurrentCommand.Text);
  return lane.CurrentCommand.Id;
}

namespace {

// While other connections take files, the first one takes its next file's
// lines whole as well: an idle connection then never finds the rest of a
// file (a RETR line behind the PASV this one has just sent) at the head of
// the lines, and never has to wait for this one's next step to get work.
bool TakeOwnFile(Session& s) {
  if (s.Lanes.empty()) return false;
  std::vector<std::string> lines = TakeFileLines(s);
  s.Lane.Lines.assign(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  return !s.Lane.Lines.empty();
}

}  // namespace

int ParseNextCommand(Session& s) {
  CurrentCommandRec& cmd = s.CurrentCommand;
  s.NulLineNumber = 0;
  // A retry replays the steps that set up the lost connection first.
  if (NextReplayedStep(s)) {
    s.Retry.ScriptStep = true;
    return cmd.Id;
  }
  bool scriptLine = false;
  uint64_t lineStart = 0;

  if (s.TempScriptActive == 1 && s.RestoreBinary == 1 && cmd.Id == kCmdNLST) {
    // The name list is in: switch back to binary before the transfers.
    cmd.Id = kCmdTYPE;
    cmd.Text = "TYPE I";
    --s.CommandCount;
    s.RestoreBinary = 0;
  } else if (!s.Lane.Lines.empty() || (s.TempScriptActive == 1 && TakeOwnFile(s))) {
    TakeTakenLine(s);
  } else if (s.TempScriptActive == 1) {
    ReadTempScriptLine(s);
  } else {
    lineStart = ParseScriptLine(s);
    scriptLine = true;
    s.Retry.LineStart = lineStart;
  }

  s.Retry.ScriptStep = scriptLine;
  KeepArgumentOnly(cmd.Text);

  // A transfer without a prepared data connection: prepare one first and
  // read the same line again afterwards.
  if (scriptLine && s.CurrentState.DataPortReady == 0 && s.TempScriptActive == 0 &&
      Command(cmd.Id).needs_data) {
    cmd.Id = s.PASVMode == 1 ? kCmdPASV : kCmdPORT;
    s.ScriptPos = lineStart;
  }
  return cmd.Id;
}

}  // namespace vanto
