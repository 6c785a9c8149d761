// The script checker over small scripts (what it lists and where it finds a
// slip), the netrc reader, and the plain reasons of failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/explain.h"
#include "ftp/netrc.h"
#include "script/check.h"

namespace vanto {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vanto-check-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Checked {
  std::vector<std::string> commands;
  std::vector<uint64_t> lines;  // the lines of the findings
};

Checked Check(const std::string& text) {
  TempDir dir;
  auto s = std::make_unique<Session>();
  s->ScriptPath = dir.Write("job.txt", text);
  s->SettingsPath = dir.path() + "/vanto.ini";
  s->ScriptSettingsPath = dir.path() + "/job.ini";
  CheckReport r;
  std::string why;
  EXPECT_TRUE(CheckScriptText(*s, r, why)) << why;
  Checked c{r.commands, {}};
  for (const Finding& f : r.findings) c.lines.push_back(f.line);
  return c;
}

TEST(CheckScript, ListsWhatTheParserYields) {
  const std::string login = "CONN h:21\r\nUSER u\r\nPASS p\r\n";
  struct Case {
    std::string text;
    std::vector<std::string> commands;
    std::vector<uint64_t> findings;
  } cases[] = {
      // a short label is dropped; ASCII is TYPE A; a line of bare LFs reads the same
      {"1=CONN h:21\nUSER u\nPASS p\nascii\nQUIT\n",
       {"line 1: CONN h:21", "line 2: USER u", "line 3: PASS xxxxxxxx", "line 4: TYPE A",
        "line 5: QUIT"},
       {}},
      // a remark line is no slip; STOU keeps its word; one empty line is skipped
      {login + "; remark\r\nBINARY\r\n\r\nSTOU a /b\r\nQUIT\r\n",
       {"line 1: CONN h:21", "line 2: USER u", "line 3: PASS xxxxxxxx", "line 5: TYPE I",
        "line 7: STOU a /b", "line 8: QUIT"},
       {}},
      // an unknown word on the last line still ends the run there
      {login + "BYE\r\n", {"line 1: CONN h:21", "line 2: USER u", "line 3: PASS xxxxxxxx"}, {4}},
      // after QUIT the type is ASCII again
      {login + "BINARY\r\nRETR a /a\r\nQUIT\r\n" + login + "RETR a /a\r\nQUIT\r\n",
       {"line 1: CONN h:21", "line 2: USER u", "line 3: PASS xxxxxxxx", "line 4: TYPE I",
        "line 5: RETR a /a", "line 6: QUIT", "line 7: CONN h:21", "line 8: USER u",
        "line 9: PASS xxxxxxxx", "line 10: RETR a /a", "line 11: QUIT"},
       {10}},
      // trailing empty lines end nothing that follows; an explicit NONE is no slip
      {"EXEC true\r\nNONE\r\nQUIT\r\n\r\n\r\n", {"line 1: EXEC true"}, {}},
      // two slips on one line are both told
      {login + "UDEF SITE HELP\r\nSTOR a C:\\x;y\r\n", {"line 1: CONN h:21", "line 2: USER u",
        "line 3: PASS xxxxxxxx", "line 4: UDEF SITE HELP"}, {4, 5}},
  };
  for (const Case& c : cases) {
    Checked got = Check(c.text);
    EXPECT_EQ(got.commands, c.commands) << c.text;
    EXPECT_EQ(got.lines, c.findings) << c.text;
  }
}

TEST(CheckScript, UnreadableScriptSaysWhy) {
  TempDir dir;
  auto s = std::make_unique<Session>();
  s->ScriptPath = dir.path() + "/none.txt";
  CheckReport r;
  std::string why;
  EXPECT_FALSE(CheckScriptText(*s, r, why));
  EXPECT_EQ(why, "no such file");
  s->ScriptPath = dir.path();
  EXPECT_FALSE(CheckScriptText(*s, r, why));
  EXPECT_EQ(why, "it is a directory");
}

TEST(Netrc, ChoosesTheEntryOfHostAndUser) {
  TempDir dir;
  const std::string text =
      "machine ftp.example login anna password \"pass word\"\n"
      "machine ftp.example login bob password bobs\n"
      "macdef init\ncd /pub\n\n"
      "machine other password anyuser\n"
      "machine evil login anna password \"x\r\nDELE y\"\n"
      "default login anna password fallback\n";
  const std::string path = dir.Write("netrc", text);
  struct Case {
    const char* host;
    const char* user;
    const char* password;  // nullptr: none found
  } cases[] = {
      {"ftp.example", "anna", "pass word"}, {"ftp.example", "bob", "bobs"},
      {"other", "carl", "anyuser"},          {"nowhere", "anna", "fallback"},
      {"nowhere", "carl", nullptr},          {"ftp.example", "carl", nullptr},
      {"evil", "anna", "fallback"},  // a line end in a password never reaches the server
  };
  for (const Case& c : cases) {
    std::string password, why;
    NetrcResult r = NetrcPasswordFrom(path, c.host, c.user, password, why);
    if (c.password == nullptr) {
      EXPECT_EQ(r, NetrcResult::kNone) << c.host << " " << c.user;
    } else {
      EXPECT_EQ(r, NetrcResult::kFound) << c.host << " " << c.user;
      EXPECT_EQ(password, c.password);
    }
  }
}

TEST(Netrc, AFileOthersCanReadIsRefused) {
  TempDir dir;
  for (mode_t mode : {0644, 0640, 0604}) {
    const std::string path = dir.Write("netrc", "machine h login u password p\n", mode);
    std::string password, why;
    EXPECT_EQ(NetrcPasswordFrom(path, "h", "u", password, why), NetrcResult::kRefused) << mode;
    EXPECT_TRUE(password.empty());
    EXPECT_NE(why.find("can be read by others"), std::string::npos) << why;
  }
  std::string password, why;
  EXPECT_EQ(NetrcPasswordFrom(dir.path() + "/missing", "h", "u", password, why), NetrcResult::kNone);
}

// A macro's body runs to the first empty line; nothing in it is an entry,
// and the entries after that line are read again.
TEST(Netrc, AMacroBodyEndsAtTheFirstEmptyLine) {
  const struct {
    const char* text;
    const char* password;  // for ftp.example and anna; nullptr: none
  } cases[] = {
      {"macdef init\nmachine ftp.example login anna password stolen\n\n"
       "machine ftp.example login anna password right\n", "right"},
      {"macdef init\r\ncd /pub\r\n\r\nmachine ftp.example login anna password right\r\n",
       "right"},
      {"machine ftp.example login anna\nmacdef init\npassword stolen\n\npassword right\n",
       "right"},
      {"macdef init\ncd /\n\ndefault login anna password fallback\n", "fallback"},
      {"macdef init\ncd /\n \nmachine ftp.example login anna password stolen\n", nullptr},
      {"macdef init\nmachine ftp.example login anna password stolen\n", nullptr},
      {"macdef\nmachine ftp.example login anna password stolen\n", nullptr},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Write("netrc", c.text);
    std::string password, why;
    NetrcResult r = NetrcPasswordFrom(path, "ftp.example", "anna", password, why);
    if (c.password == nullptr) {
      EXPECT_EQ(r, NetrcResult::kNone) << c.text << password;
    } else {
      EXPECT_EQ(r, NetrcResult::kFound) << c.text;
      EXPECT_EQ(password, c.password) << c.text;
    }
  }
}

// A netrc that is a symbolic link is read when the file it leads to is the
// user's own and private; otherwise it is refused, saying why.
TEST(Netrc, ASymbolicLinkIsJudgedByWhatItLeadsTo) {
  TempDir dir;
  const std::string entry = "machine h login u password p\n";
  dir.Write("private", entry, 0600);
  dir.Write("open", entry, 0644);
  ::mkdir((dir.path() + "/folder").c_str(), 0700);
  const bool root = ::geteuid() == 0;
  if (root) {
    dir.Write("foreign", entry, 0600);
    EXPECT_EQ(::chown((dir.path() + "/foreign").c_str(), 65534, 65534), 0);
  }
  const struct {
    const char* target;
    NetrcResult result;
    const char* why;
  } cases[] = {
      {"private", NetrcResult::kFound, ""},
      {"open", NetrcResult::kRefused, "(a symbolic link) leads to a file that others can read (mode 0644)"},
      {"missing", NetrcResult::kRefused, "(a symbolic link) cannot be opened: No such file or directory"},
      {"folder", NetrcResult::kRefused, "(a symbolic link) does not lead to a regular file"},
      {"foreign", NetrcResult::kRefused, "(a symbolic link) leads to a file that belongs to another user"},
  };
  for (const auto& c : cases) {
    if (std::string(c.target) == "foreign" && !root) continue;
    const std::string link = dir.path() + "/netrc-link";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink((dir.path() + "/" + c.target).c_str(), link.c_str()), 0);
    std::string password, why;
    EXPECT_EQ(NetrcPasswordFrom(link, "h", "u", password, why), c.result) << c.target;
    EXPECT_EQ(password, c.result == NetrcResult::kFound ? "p" : "") << c.target;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.target << ": " << why;
  }
}

TEST(ExplainFailure, NamesTheHostAndTheReason) {
  auto s = std::make_unique<Session>();
  s->CurrentCommand.Id = kCmdCONN;
  s->HostName = "127.0.0.1";
  s->Port = 2199;
  FailSocket(*s, FailKind::kSocketEvent, SocketRole::kControl, 10061,
             "Winsock error 10061 on Control Socket");
  EXPECT_EQ(ExplainFailure(*s, s->ErrorText),
            "CONN 127.0.0.1:2199: connection refused (Winsock error 10061 on Control Socket)");
  // a password never shows; a text with nothing to add gives no line
  s->CurrentCommand.Id = kCmdPASS;
  s->CurrentCommand.Text = "s3cret";
  Fail(*s, FailKind::kReply, "530 Login incorrect.\r\n");
  EXPECT_EQ(ExplainFailure(*s, s->ErrorText),
            "PASS on 127.0.0.1:2199: the server refused it: 530 Login incorrect.");
  s->ErrorText = "User Selected No to Debug Message\r\n";
  EXPECT_EQ(ExplainFailure(*s, s->ErrorText), "");
  s->CurrentCommand.Id = kCmdRETR;
  s->HostName.clear();
  Fail(*s, FailKind::kPrerequisite, "CheckPreReq() FALSE");
  EXPECT_EQ(ExplainFailure(*s, s->ErrorText),
            "RETR: it needs a logged-in session (CONN, USER and PASS before it) "
            "(CheckPreReq() FALSE)");
  // The words of a message decide nothing: the same text without its
  // record is explained as nothing in particular.
  s->Failure = FailureRec{};
  EXPECT_EQ(ExplainFailure(*s, "CheckPreReq() FALSE"), "");
  EXPECT_EQ(WinsockReason(11001), "host not found");
}

}  // namespace
}  // namespace vanto
