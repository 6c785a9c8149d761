/*
 * Drives ParseNextCommand over in-memory scripts, every keyword, random bytes, scripts read by
 * LoadScript and the temporary script of multi-file commands, and compares the (id, argument)
 * steps it yields. Parse calls the parser repeatedly and plays the command routines' part: it sets
 * DataPortReady after PORT or PASV and clears it after a transfer, which decides whether the
 * parser puts an automatic PORT (4) or PASV (30) before the next transfer. ParserFiles owns a
 * scratch directory whose files TearDown deletes. ParserTempScript opens a written file read-write
 * and marks it active, after which the parser reads that file rather than the main text.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/session.h"
#include "script/parser.h"

using namespace std::string_literals;

namespace vanto {
namespace {

using Step = std::pair<int, std::string>;  // (command id, argument)

// Runs the parser `calls` times. Between calls it plays the part of the
// command routines that matter to the parser: PORT and PASV prepare a data
// connection, a transfer uses it up.
std::vector<Step> Parse(Session& s, size_t calls) {
  // Each call must return the id it also stores in CurrentCommand, and must never move ScriptPos
  // past ScriptLength.
  std::vector<Step> out;
  for (size_t i = 0; i < calls; ++i) {
    const int id = ParseNextCommand(s);
    EXPECT_EQ(id, s.CurrentCommand.Id);
    EXPECT_LE(s.ScriptPos, s.ScriptLength);
    out.emplace_back(id, s.CurrentCommand.Text);
    // This mirrors the command routines. In "automatic PORT before a transfer" the parser yields
    // (4, "a.txt") and then, with this flag set, (14, "a.txt").
    if (id == kCmdPORT || id == kCmdPASV) {
      s.CurrentState.DataPortReady = 1;
    } else if (id == kCmdRETR || id == kCmdSTOR || id == kCmdNLST || id == kCmdLIST ||
               id == kCmdMGET || id == kCmdMPUT || id == kCmdDELR) {
      s.CurrentState.DataPortReady = 0;
    }
  }
  return out;
}

// Iterator assignment keeps embedded NUL bytes, so ScriptLength counts them; ScriptPos restarts at
// 0.
void SetScript(Session& s, const std::string& text) {
  s.ScriptText.assign(text.begin(), text.end());
  s.ScriptLength = text.size();
  s.ScriptPos = 0;
}

// expected holds one step per parser call; trailing (0, "") entries check that NONE keeps coming
// once the script has ended.
struct ScriptCase {
  const char* name;
  std::string script;
  int pasvMode;
  int dataPortReady;
  std::vector<Step> expected;
};

const std::string kLongName(100000, 'a');

// The rules these cases pin down: a label of one to three characters before "=" is dropped, while
// four make it part of the word. One empty or blank line is skipped, but two end the script. A ";"
// drops the rest of its line, and the command before it too. An unknown word ends the run yet
// still leaves its argument in the text.
const std::vector<ScriptCase> kScriptCases = {
    {"synonyms and letter case", "conn server1\r\nCONN server1\r\nOpen server1\r\n", 0, 0,
     {{1, "server1"}, {1, "server1"}, {1, "server1"}, {0, ""}}},
    {"type forms", "ASCII\r\nBINARY\r\nTYPE I\r\nTYPE\r\nascii\r\n", 0, 0,
     {{2, "A"}, {2, "I"}, {2, "I"}, {2, ""}, {2, "A"}, {0, ""}}},
    {"remark after a command drops the line", "RETR a.txt ; remark\r\nQUIT\r\n", 0, 1,
     {{7, ""}, {0, ""}}},
    {"remark line then QUIT", "; just a remark\r\nQUIT\r\n", 0, 0, {{7, ""}, {0, ""}}},
    {"label of up to three characters", "1=USER anon\r\n123=PASS pw\r\nUSER=anon\r\nQUIT\r\n", 0, 0,
     {{5, "anon"}, {3, "pw"}, {0, ""}}},
    {"label of four characters is part of the word", "1234=USER anon\r\nQUIT\r\n", 0, 0,
     {{0, "anon"}}},
    {"argument keeps a second blank", "RETR  a.txt\r\n", 0, 1, {{14, " a.txt"}, {0, ""}}},
    {"four-character line has no argument", "CD x\r\nCD xy\r\n", 0, 0,
     {{10, ""}, {10, "xy"}, {0, ""}}},
    {"automatic PORT before a transfer", "RETR a.txt\r\nQUIT\r\n", 0, 0,
     {{4, "a.txt"}, {14, "a.txt"}, {7, ""}, {0, ""}}},
    {"automatic PASV in passive mode", "RETR a.txt\r\nQUIT\r\n", 1, 0,
     {{30, "a.txt"}, {14, "a.txt"}, {7, ""}, {0, ""}}},
    {"prepared data connection is used", "RETR a.txt\r\nQUIT\r\n", 0, 1,
     {{14, "a.txt"}, {7, ""}, {0, ""}}},
    {"PASV keyword switches later transfers to PASV",
     "PASV\r\nRETR a\r\nRETR b\r\nport\r\n", 0, 0,
     {{30, ""}, {14, "a"}, {30, "b"}, {14, "b"}, {30, ""}, {0, ""}}},
    {"transfer followed by an empty line is still carried out",
     "USER u\r\nRETR a.txt\r\n\r\nQUIT\r\n", 0, 0,
     {{5, "u"}, {4, "a.txt"}, {14, "a.txt"}, {7, ""}, {0, ""}}},
    {"transfer after a label and a remark line",
     "; remark\r\n  1=STOR x y\r\nQUIT\r\n", 1, 0,
     {{30, "x y"}, {13, "x y"}, {7, ""}, {0, ""}}},
    {"transfer on the last line without a line end", "LIST", 0, 0,
     {{4, ""}, {11, ""}, {0, ""}, {0, ""}}},
    {"one empty line is skipped", "USER u\r\n\r\nQUIT\r\n", 0, 0, {{5, "u"}, {7, ""}, {0, ""}}},
    {"one line of blanks is skipped", "USER u\r\n   \r\nQUIT\r\n", 0, 0,
     {{5, "u"}, {7, ""}, {0, ""}}},
    {"two empty lines end the script", "CONN h\r\nUSER u\r\n\r\n\r\nQUIT\r\n", 0, 0,
     {{1, "h"}, {5, "u"}, {0, ""}}},
    {"unknown word ends the run", "FOO bar\r\nQUIT\r\n", 0, 0, {{0, "bar"}}},
    {"empty text", "", 0, 0, {{0, ""}, {0, ""}}},
    {"very long line", "RETR " + kLongName + "\r\nQUIT\r\n", 0, 1,
     {{14, kLongName}, {7, ""}, {0, ""}}},
    {"very long remark", ";" + kLongName + "\r\nQUIT\r\n", 0, 0, {{7, ""}, {0, ""}}},
    {"NUL byte inside an argument", "USER a\0b\r\nQUIT\r\n"s, 0, 0,
     {{5, "a\0b"s}, {7, ""}, {0, ""}}},
    {"binary junk", "\x01\xff\x80\0\0\r\nQUIT\r\n"s, 0, 0, {{0, ""}}},
    {"NUL bytes only", "\0\0\0\0\0\0"s, 0, 0, {{0, ""}, {0, ""}}},
};

// A fresh Session for each case; the preset PASVMode and DataPortReady choose between an automatic
// PORT, an automatic PASV or none before a transfer.
TEST(ParserScript, YieldsCommandsAndArguments) {
  for (const ScriptCase& c : kScriptCases) {
    SCOPED_TRACE(c.name);
    Session s;
    SetScript(s, c.script);
    s.PASVMode = c.pasvMode;
    s.CurrentState.DataPortReady = c.dataPortReady;
    EXPECT_EQ(Parse(s, c.expected.size()), c.expected);
  }
}

// The flag fields hold what each must be after the keyword is parsed.
struct KeywordCase {
  const char* word;
  int id;
  int StoreUnique;
  int StoreAppend;
  int SkipExistingLocal;
  int PASVMode;
};

// Every word is followed by " arg1 arg2", and the argument is all that comes after the first
// blank. "retrx" and "ret" yield 0, so words match whole. DataPortReady 1 keeps transfers from
// getting an automatic PORT first. IdleSeconds, preset to 42, must come back 0 after every word,
// NONE included.
TEST(ParserKeywords, EveryKeywordAndItsSideEffects) {
  const KeywordCase cases[] = {
      {"NONE", 0, 0, 0, 0, 0},   {"Conn", 1, 0, 0, 0, 0},   {"open", 1, 0, 0, 0, 0},
      {"type", 2, 0, 0, 0, 0},   {"Pass", 3, 0, 0, 0, 0},   {"port", 4, 0, 0, 0, 0},
      {"user", 5, 0, 0, 0, 0},   {"nlst", 6, 0, 0, 0, 0},   {"ls", 6, 0, 0, 0, 0},
      {"quit", 7, 0, 0, 0, 0},   {"close", 7, 0, 0, 0, 0},  {"rdir", 8, 0, 0, 0, 0},
      {"rmdir", 8, 0, 0, 0, 0},  {"mdir", 9, 0, 0, 0, 0},   {"mkdir", 9, 0, 0, 0, 0},
      {"chwd", 10, 0, 0, 0, 0},  {"cd", 10, 0, 0, 0, 0},    {"list", 11, 0, 0, 0, 0},
      {"dir", 11, 0, 0, 0, 0},   {"exec", 12, 0, 0, 0, 0},  {"stor", 13, 0, 0, 0, 0},
      {"put", 13, 0, 0, 0, 0},   {"stou", 13, 1, 0, 0, 0},  {"appe", 13, 0, 1, 0, 0},
      {"append", 13, 0, 1, 0, 0}, {"retr", 14, 0, 0, 0, 0}, {"get", 14, 0, 0, 0, 0},
      {"mput", 15, 0, 0, 0, 0},  {"mget", 16, 0, 0, 0, 0},  {"mgtc", 16, 0, 0, 1, 0},
      {"kill", 17, 0, 0, 0, 0},  {"dell", 18, 0, 0, 0, 0},  {"delr", 19, 0, 0, 0, 0},
      {"delete", 19, 0, 0, 0, 0}, {"wtil", 20, 0, 0, 0, 0}, {"acct", 22, 0, 0, 0, 0},
      {"smnt", 23, 0, 0, 0, 0},  {"udef", 26, 0, 0, 0, 0},  {"wfor", 27, 0, 0, 0, 0},
      {"dial", 28, 0, 0, 0, 0},  {"goto", 29, 0, 0, 0, 0},  {"pasv", 30, 0, 0, 0, 1},
      {"wget", 31, 0, 0, 0, 0},  {"retrx", 0, 0, 0, 0, 0},  {"ret", 0, 0, 0, 0, 0},
  };
  for (const KeywordCase& c : cases) {
    SCOPED_TRACE(c.word);
    Session s;
    SetScript(s, std::string(c.word) + " arg1 arg2\r\n");
    s.CurrentState.DataPortReady = 1;
    s.IdleSeconds = 42;
    EXPECT_EQ(ParseNextCommand(s), c.id);
    EXPECT_EQ(s.CurrentCommand.Text, "arg1 arg2");
    EXPECT_EQ(s.StoreUnique, c.StoreUnique);
    EXPECT_EQ(s.StoreAppend, c.StoreAppend);
    EXPECT_EQ(s.SkipExistingLocal, c.SkipExistingLocal);
    EXPECT_EQ(s.PASVMode, c.PASVMode);
    EXPECT_EQ(s.IdleSeconds, 0);
  }
}

// Random byte soup made of the characters the parser treats specially: no
// read beyond the text, the position stays within it, and the script always
// comes to its end.
TEST(ParserScriptRobustness, RandomBytesAlwaysReachTheEnd) {
  // The "s" suffix keeps the NUL inside the alphabet, and the fixed seed makes every failing
  // script repeat.
  const std::string alphabet = "\r\n ;=\0\xffRETRPASVcd x"s;
  std::mt19937 rng(12345);
  for (int round = 0; round < 500; ++round) {
    std::string script;
    // Lengths run from 0 to 79 bytes.
    const size_t len = rng() % 80;
    for (size_t i = 0; i < len; ++i) script += alphabet[rng() % alphabet.size()];
    Session s;
    SetScript(s, script);
    s.PASVMode = static_cast<int>(rng() % 2);
    bool ended = false;
    // The call budget grows with the length; a script that has not yielded NONE within it fails.
    for (size_t call = 0; call < 2 * len + 2 && !ended; ++call) {
      ended = Parse(s, 1).front().first == kCmdNONE;
    }
    EXPECT_TRUE(ended) << "script: " << ::testing::PrintToString(script);
  }
}

// A scratch directory removed with its contents at the end of the test.
class ParserFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vanto_parser_XXXXXX";
    // mkdtemp rewrites the X's in place, so tmpl then names the directory it made.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Only files made through Write are unlinked, so rmdir removes the directory only when nothing
  // else was left in it.
  void TearDown() override {
    for (const std::string& p : made_) ::unlink(p.c_str());
    ::rmdir(dir_.c_str());
  }
  // Binary mode writes line ends exactly as given, and the path is recorded for TearDown.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    made_.push_back(path);
    return path;
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  std::string dir_;
  std::vector<std::string> made_;
};

using ParserLoad = ParserFiles;

// LoadScript turns each lone LF into CR LF and leaves an existing CR LF alone. Parsing then skips
// the single empty line after USER and stops at the two after QUIT, so PASS is never reached.
TEST_F(ParserLoad, LineFeedOnlyScriptReadsLikeCrLf) {
  Session s;
  s.ScriptPath = Write("lf.scr", "CONN host\nUSER anon\n\nRETR a.txt\r\nQUIT\n\n\nPASS x\n");
  ASSERT_TRUE(LoadScript(s));
  const std::string expectedText =
      "CONN host\r\nUSER anon\r\n\r\nRETR a.txt\r\nQUIT\r\n\r\n\r\nPASS x\r\n";
  EXPECT_EQ(std::string(s.ScriptText.begin(), s.ScriptText.end()), expectedText);
  EXPECT_EQ(s.ScriptLength, expectedText.size());
  const std::vector<Step> expected = {{1, "host"}, {5, "anon"}, {4, "a.txt"}, {14, "a.txt"},
                                      {7, ""},     {0, ""}};
  EXPECT_EQ(Parse(s, expected.size()), expected);
}

// An empty file loads successfully, and the parser answers NONE without moving.
TEST_F(ParserLoad, EmptyFileYieldsNoneAtOnce) {
  Session s;
  s.ScriptPath = Write("empty.scr", "");
  ASSERT_TRUE(LoadScript(s));
  EXPECT_EQ(s.ScriptLength, 0u);
  EXPECT_EQ(ParseNextCommand(s), kCmdNONE);
  EXPECT_EQ(s.ScriptPos, 0u);
}

// A missing path and a directory both fail, and the length stays 0.
TEST_F(ParserLoad, MissingFileOrDirectoryFails) {
  Session s;
  s.ScriptPath = dir_ + "/missing.scr";
  EXPECT_FALSE(LoadScript(s));
  s.ScriptPath = dir_;
  EXPECT_FALSE(LoadScript(s));
  EXPECT_EQ(s.ScriptLength, 0u);
}

// The temporary script of a multi-file command, read from a real file.
class ParserTempScript : public ParserFiles {
 protected:
  // Once TempScriptActive is 1, the parser takes its lines from this file instead of the main
  // text.
  void Start(Session& s, const std::string& content) {
    s.TempScriptPath = Write("job.tm2", content);
    s.TempScriptFile = File::OpenReadWrite(s.TempScriptPath);
    ASSERT_TRUE(s.TempScriptFile.valid());
    s.TempScriptActive = 1;
    s.TempScriptOffset = 0;
  }
};

// PORT lines in the file come back as PASV (30) in passive mode. The unknown line "xyz" yields
// (19, "") here instead of ending the run as it does in the main script.
TEST_F(ParserTempScript, KillLastLineClosesAndDeletesTheFile) {
  for (int pasv : {0, 1}) {
    SCOPED_TRACE(pasv);
    const std::string content =
        "TYPE A\r\nPORT\r\nRETR a b\\a \r\nPORT\r\nSTOR c d\\c \r\nDELR e\r\nxyz\r\nKILL 4\r\n";
    Session s;
    Start(s, content);
    s.PASVMode = pasv;
    // Each step read from the file takes one from CommandCount: eight steps bring 10 down to 2.
    s.CommandCount = 10;
    SetScript(s, "QUIT\r\n");
    // A nonzero ScriptPos in the main text shows afterwards that reading the file never touched
    // it.
    s.ScriptPos = 2;
    const int port = pasv ? kCmdPASV : kCmdPORT;
    const std::vector<Step> expected = {
        {2, "A"},      {port, ""}, {14, "a b\\a "}, {port, ""}, {13, "c d\\c "},
        {19, "e"},     {19, ""},   {17, "4"},
    };
    // Check the file is still there right before the last line.
    std::vector<Step> got = Parse(s, expected.size() - 1);
    // Before KILL, the file still exists and stays active.
    EXPECT_TRUE(Exists(s.TempScriptPath));
    EXPECT_EQ(s.TempScriptActive, 1);
    got.push_back(Parse(s, 1).front());
    EXPECT_EQ(got, expected);

    // KILL, the last line, closes and deletes the file and leaves the offset at the file's end.
    EXPECT_EQ(s.TempScriptActive, 0);
    EXPECT_FALSE(s.TempScriptFile.valid());
    EXPECT_FALSE(Exists(s.TempScriptPath));
    EXPECT_EQ(s.TempScriptOffset, static_cast<int64_t>(content.size()));
    EXPECT_EQ(s.CommandCount, 10 - static_cast<int>(expected.size()));
    EXPECT_EQ(s.ScriptPos, 2u);  // the main script was left alone
  }
}

TEST_F(ParserTempScript, NlstLastLineLeavesTheFileOpenForItsFollowUps) {
  const std::string head = "TYPE A\r\nNLST /pub/*.txt\r\n";
  Session s;
  Start(s, head);
  // TransferType 'I' with RestoreBinary 1 makes the parser's next step after the list a (2, "I")
  // restore.
  s.TransferType = 'I';
  s.RestoreBinary = 1;
  const std::vector<Step> first = {{2, "A"}, {6, "/pub/*.txt"}};
  EXPECT_EQ(Parse(s, first.size()), first);
  // After NLST the file stays open and active; head is 8 + 17 = 25 bytes, so TempScriptOffset is
  // 24.
  EXPECT_EQ(s.TempScriptActive, 1);
  ASSERT_TRUE(s.TempScriptFile.valid());
  EXPECT_TRUE(Exists(s.TempScriptPath));
  // Offset + 1 is the end of the NLST line, where the follow-ups start.
  EXPECT_EQ(s.TempScriptOffset + 1, static_cast<int64_t>(head.size()));

  // What NLST does when the list is in: append, then rewind behind its line.
  const std::string tail = "PORT\r\nRETR /pub/a.txt /in\\a.txt \r\nKILL 3\r\n";
  // Appending at the end and seeking back to byte 25 sets up the file as NLST leaves it for the
  // parser.
  ASSERT_EQ(s.TempScriptFile.Seek(0, SEEK_END), static_cast<int64_t>(head.size()));
  ASSERT_EQ(s.TempScriptFile.Write(tail), static_cast<int64_t>(tail.size()));
  ASSERT_EQ(s.TempScriptFile.Seek(s.TempScriptOffset + 1, SEEK_SET),
            static_cast<int64_t>(head.size()));

  // The pending type restore comes first and reads nothing.
  s.CommandCount = 5;
  // (2, "I") reads nothing from the file: the offset stays, RestoreBinary clears, and CommandCount
  // still drops from 5 to 4.
  const int64_t offsetBefore = s.TempScriptOffset;
  EXPECT_EQ(Parse(s, 1).front(), Step(2, "I"));
  EXPECT_EQ(s.RestoreBinary, 0);
  EXPECT_EQ(s.CommandCount, 4);
  EXPECT_EQ(s.TempScriptOffset, offsetBefore);

  // The PORT line comes back as 4 here. Three more steps bring CommandCount to 1, and KILL deletes
  // the file.
  const std::vector<Step> rest = {{4, ""}, {14, "/pub/a.txt /in\\a.txt "}, {17, "3"}};
  EXPECT_EQ(Parse(s, rest.size()), rest);
  EXPECT_EQ(s.TempScriptActive, 0);
  EXPECT_FALSE(Exists(s.TempScriptPath));
  EXPECT_EQ(s.CommandCount, 1);
}

// With extra connections open, the first one takes the whole of its next
// file, so another connection finds the next file at the head of the lines
// even while the first is between its PASV and its RETR; and only the
// closing line (or nothing) means no file is left.
TEST_F(ParserTempScript, WithExtraConnectionsTheFirstTakesItsFileWhole) {
  // One entry in Lanes counts as an extra connection.
  Session s;
  Start(s, "TYPE A\r\nPORT\r\nRETR a in\\a \r\nPORT\r\nRETR b in\\b \r\nKILL 2\r\n");
  s.PASVMode = 1;
  s.Lanes.push_back(std::make_unique<Session>());
  EXPECT_FALSE(NoFileLinesLeft(s));  // TYPE A: the names are still to come
  EXPECT_EQ(Parse(s, 2), (std::vector<Step>{{2, "A"}, {kCmdPASV, ""}}));
  // TakeFileLines hands over the next file's PORT and RETR lines, without their CR LF, even though
  // the first connection is between its PASV and its RETR.
  EXPECT_EQ(TakeFileLines(s), (std::vector<std::string>{"PORT", "RETR b in\\b "}));
  EXPECT_TRUE(NoFileLinesLeft(s));  // only KILL is left in the file
  // The first connection still gets its own RETR, then KILL, which ends the temporary script.
  EXPECT_EQ(Parse(s, 2), (std::vector<Step>{{14, "a in\\a "}, {17, "2"}}));
  EXPECT_EQ(s.TempScriptActive, 0);
}

}  // namespace
}  // namespace vanto
