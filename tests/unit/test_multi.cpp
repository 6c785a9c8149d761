// The name-list engine (line ends, carry-over between blocks, hostile
// names, the lines it appends), the local directory pattern, and the
// temporary script's creation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "parse/name_lines.h"
#include "multi/nlst.h"
#include "multi/tempscript.h"

namespace vanto {
namespace {

// Makes a new unique directory; if mkdtemp fails, the test is marked failed and "/tmp" is returned
// so the caller can go on.
std::string TempDir() {
  char tmpl[] = "/tmp/vanto-multi-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return d ? d : "/tmp";
}

// Reads the file whole in binary mode, so CR LF pairs compare byte for byte.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Blocks are fed to TakeNameList in order, like data arriving in pieces. multi is MultiCommand: in
// this table 16 gives PORT and RETR lines and 19 gives DELR lines.
struct ListCase {
  const char* what;
  std::vector<std::string> blocks;
  const char* pattern;
  int multi;
  std::string want;  // what the engine appends ("{L}" stands for the local directory)
};

std::string Expand(std::string text, const std::string& local) {
  for (size_t at; (at = text.find("{L}")) != std::string::npos;) text.replace(at, 3, local);
  return text;
}

// big exceeds kMaxNameLine by ten, so that line is dropped while the "z" after it is still taken;
// longName shows that names of 300 characters are not cut.
TEST(NameList, LinesAndNames) {
  const std::string big(kMaxNameLine + 10, 'x');
  const std::string longName(300, 'n');
  const ListCase cases[] = {
      {"CR LF split over two blocks counts once", {"a.txt\r", "\nb.txt\r\n"}, "*.txt", 16,
       "PORT\r\nRETR /p/a.txt {L}\\a.txt \r\nPORT\r\nRETR /p/b.txt {L}\\b.txt \r\n"},
      {"a name split over blocks is carried over", {"ab", "c.txt\r\n"}, "*", 16,
       "PORT\r\nRETR /p/abc.txt {L}\\abc.txt \r\n"},
      {"LF alone ends nothing", {"a.txt\nb.txt\r\n"}, "*", 16, ""},
      {"a last line without CR LF is not taken", {"a.txt\r\nb.txt"}, "*", 16,
       "PORT\r\nRETR /p/a.txt {L}\\a.txt \r\n"},
      {"the server's directory is dropped", {"pub/x/a.txt\r\n..\\..\\b\r\n"}, "*", 16,
       "PORT\r\nRETR /p/a.txt {L}\\a.txt \r\nPORT\r\nRETR /p/b {L}\\b \r\n"},
      {"dots, empty and control names are skipped",
       {"\r\n.\r\n..\r\npub/\r\nn\x01x\r\n\x1b[0m\r\nok\r\n"}, "*", 16,
       "PORT\r\nRETR /p/ok {L}\\ok \r\n"},
      {"a NUL inside a name", {std::string("a\0b\r\n", 5)}, "*", 16, ""},
      {"an overlong line is skipped whole", {big + "\r\nz\r\n"}, "*", 16,
       "PORT\r\nRETR /p/z {L}\\z \r\n"},
      {"a name longer than 255 characters is kept whole", {longName + "\r\n"}, "*", 16,
       "PORT\r\nRETR /p/" + longName + " {L}\\" + longName + " \r\n"},
      {"only names that match", {"a.txt\r\nb.dat\r\nc.TXT\r\n"}, "*.txt", 16,
       "PORT\r\nRETR /p/a.txt {L}\\a.txt \r\nPORT\r\nRETR /p/c.TXT {L}\\c.TXT \r\n"},
      {"remote delete", {"a.bak\r\nb*.bak\r\nc.txt\r\n"}, "*.bak", 19, "DELR /p/a.bak\r\n"},
  };
  // One directory serves every case; CreateTempScript empties t.tm2 each time, so a case's output
  // never includes the one before.
  const std::string dir = TempDir();
  for (const ListCase& c : cases) {
    Session s;
    s.TempScriptPath = dir + "/t.tm2";
    ASSERT_TRUE(CreateTempScript(s));
    s.TempScriptActive = 1;
    s.MultiCommand = c.multi;
    s.NlstPattern = c.pattern;
    s.RemoteName = "/p/";
    s.LocalName = dir;
    // Start clears carry-over, so a name or CR left by the previous case cannot join this case's
    // first block.
    s.DataPhase.NameList.Start();
    for (const std::string& b : c.blocks) ASSERT_TRUE(TakeNameList(s, b)) << c.what;
    EXPECT_EQ(ReadAll(s.TempScriptPath), Expand(c.want, dir)) << c.what;
  }
}

// The splitter the session owns: a new list drops what the last one left
// unended (its line, a CR waiting for its LF); the byte count goes on.
TEST(NameList, StartDropsWhatTheLastListLeftAndTheCountGoesOn) {
  // Worked count: "a.txt\r\nunfinish" is 15 bytes, "ed\r\nb.txt\r" 10 and "\nc\r\n" 4, so total()
  // is 29 even though Start ran twice. "unfinish" never appears because Start dropped it.
  NameListLines lines;
  std::vector<std::string> got;
  const auto take = [&](std::string_view block) {
    lines.Take(block, [&](std::string_view line, bool) { got.emplace_back(line); });
  };
  take("a.txt\r\nunfinish");
  EXPECT_TRUE(lines.carrying());
  lines.Start();
  EXPECT_FALSE(lines.carrying());
  take("ed\r\nb.txt\r");
  lines.Start();
  // Start dropped the CR that ended the last block, so this LF opens a line and the name read is
  // "\nc".
  take("\nc\r\n");  // the LF no longer belongs to a line end
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt", "ed", "b.txt", "\nc"}));
  EXPECT_EQ(lines.total(), 29u);
}

// With SkipExistingLocal set, "have.txt", which is already in the local directory, gets no lines.
// RemoteName is left empty, so RETR names the file bare.
TEST(NameList, SkipsExistingLocalAndWritesNothingOutsideATemporaryScript) {
  const std::string dir = TempDir();
  std::ofstream(dir + "/have.txt") << "x";
  Session s;
  s.TempScriptPath = dir + "/t.tm2";
  ASSERT_TRUE(CreateTempScript(s));
  s.TempScriptActive = 1;
  s.MultiCommand = 16;
  s.SkipExistingLocal = 1;
  s.NlstPattern = "*";
  s.LocalName = dir;
  s.DataPhase.NameList.Start();
  ASSERT_TRUE(TakeNameList(s, "have.txt\r\nnew.txt\r\n"));
  EXPECT_EQ(ReadAll(s.TempScriptPath), "PORT\r\nRETR new.txt " + dir + "\\new.txt \r\n");

  // TakeNameList still succeeds, but with no temporary script active the file is left as it was.
  s.TempScriptActive = 0;  // an NLST of the main script
  ASSERT_TRUE(TakeNameList(s, "more.txt\r\n"));
  EXPECT_EQ(ReadAll(s.TempScriptPath), "PORT\r\nRETR new.txt " + dir + "\\new.txt \r\n");
}

// An existing 0644 file with content comes out as mode 0600 and empty; a link at the path makes
// creation fail and leaves the link's target unchanged.
TEST(TempScript, PrivateAndNeverThroughALink) {
  const std::string dir = TempDir();
  Session s;
  s.TempScriptPath = dir + "/t.tm2";
  std::ofstream(s.TempScriptPath) << "old content";
  ::chmod(s.TempScriptPath.c_str(), 0644);
  ASSERT_TRUE(CreateTempScript(s));
  struct stat st;
  ASSERT_EQ(::stat(s.TempScriptPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  std::ofstream(dir + "/victim") << "keep";
  s.TempScriptPath = dir + "/link.tm2";
  ASSERT_EQ(::symlink((dir + "/victim").c_str(), s.TempScriptPath.c_str()), 0);
  EXPECT_FALSE(CreateTempScript(s));
  EXPECT_EQ(ReadAll(dir + "/victim"), "keep");
}

// Matching ignores letter case ("*.txt" takes "A.TXT"), and "*.*" takes names without a dot. "?"
// needs exactly one character, and a pattern must reach the end of the name ("*.log" refuses
// "x.log.gz").
TEST(LocalPattern, Table) {
  struct {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.*", "readme", true},     {"*.*", ".profile", true},  {"*.txt", "A.TXT", true},
      {"day?.txt", "day1.txt", true}, {"day?.txt", "day12.txt", false},
      {"*a*b", "xaybzb", true},    {"*a*b", "xaybz", false},  {"a*", "a", true},
      {"?", "", false},            {"exact", "EXACT", true},  {"*.log", "x.log.gz", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LocalPatternMatch(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace vanto
