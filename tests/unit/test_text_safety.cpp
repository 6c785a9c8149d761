#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/session.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "script/parser.h"

using namespace std::string_literals;

namespace vanto {
namespace {

struct VisibleCase {
  const char* name;
  std::string in;
  std::string log_file;  // Visible::kLogFile
  std::string screen;    // Visible::kScreen
  std::string field;     // Visible::kField
};

const std::vector<VisibleCase> kVisibleCases = {
    {"plain reply line", "220 ready\r\n", "220 ready\r\n", "220 ready\r\n", "220 ready\\x0d\\x0a"},
    {"terminal controls", "530 \x1b[31mred\x07!\r\n", "530 \\x1b[31mred\\x07!\r\n",
     "530 \\x1b[31mred\\x07!\r\n", "530 \\x1b[31mred\\x07!\\x0d\\x0a"},
    {"NUL and DEL", "a\0b\x7f"s, "a\\x00b\\x7f", "a\\x00b\\x7f", "a\\x00b\\x7f"},
    {"tab kept except in a field", "a\tb", "a\tb", "a\tb", "a\\x09b"},
    {"lone CR shown on screen", "ok\rfake\r", "ok\rfake\r", "ok\\x0dfake\\x0d", "ok\\x0dfake\\x0d"},
    {"bytes from 0x80 kept", "\x80\x95\xe2\x80\xa2\xff", "\x80\x95\xe2\x80\xa2\xff",
     "\x80\x95\xe2\x80\xa2\xff", "\x80\x95\xe2\x80\xa2\xff"},
    {"backslashes kept", "C:\\in\\x1b", "C:\\in\\x1b", "C:\\in\\x1b", "C:\\in\\x1b"},
    {"every low byte", "\x01\x1f", "\\x01\\x1f", "\\x01\\x1f", "\\x01\\x1f"},
    {"empty", "", "", "", ""},
};

TEST(MakeVisible, EscapesWhatEachOutputCannotShow) {
  for (const VisibleCase& c : kVisibleCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeVisible(c.in, Visible::kLogFile), c.log_file);
    EXPECT_EQ(MakeVisible(c.in, Visible::kScreen), c.screen);
    EXPECT_EQ(MakeVisible(c.in, Visible::kField), c.field);
    // Escaped text is left as it is when escaped again.
    EXPECT_EQ(MakeVisible(c.field, Visible::kField), c.field);
  }
}

TEST(MakeVisible, PanelFieldsHoldNoControlCharacters) {
  PanelSetText(kFieldSource, "evil\x1b]0;title\x07name\r\n");
  EXPECT_EQ(PanelGetText(kFieldSource), "evil\\x1b]0;title\\x07name\\x0d\\x0a");
  PanelSetText(kFieldSource, "");
}

// The parser marks a script line holding a NUL byte with its line number,
// counted as an editor counts lines.
TEST(ParserNul, NamesTheLineHoldingANul) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<uint64_t> lines;  // NulLineNumber after each call
  };
  const std::vector<Case> cases = {
      {"argument", "USER a\r\nRETR re\0mote\r\nQUIT\r\n"s, {0, 2}},
      {"after a remark and a label", ";note\r\n1=CD x\0y\r\n"s, {2}},
      {"after one empty line", "GOTO\r\n\r\nEXEC a\0\r\n"s, {0, 3}},
      {"command word", "RE\0TR x\r\n"s, {1}},
      {"NUL in a remark only", "GOTO a ; b\0c\r\nQUIT\r\n"s, {0, 0}},
      {"first byte", "\0\r\n"s, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.ScriptText.assign(c.script.begin(), c.script.end());
    s.ScriptLength = c.script.size();
    std::vector<uint64_t> got;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      ParseNextCommand(s);
      got.push_back(s.NulLineNumber);
    }
    EXPECT_EQ(got, c.lines);
  }
}

// Every secret a script may hold, as any output shows it.
TEST(MaskedArgument, HidesEverySecretAndNothingElse) {
  const struct {
    int id;
    const char* arg;
    const char* shown;
  } cases[] = {
      {kCmdPASS, "s3cret", "xxxxxxxx"},
      {kCmdPASS, "", ""},
      {kCmdACCT, "sales", "xxxxxxxx"},
      {kCmdDIAL, "ISP, alice, s3cret", "ISP, alice, xxxxxxxx"},
      {kCmdDIAL, "ISP,alice,s3cret", "ISP,alice,xxxxxxxx"},
      {kCmdDIAL, "\"A, B\", \"u,1\", \"s3,cret\"", "\"A, B\", \"u,1\", xxxxxxxx"},
      {kCmdDIAL, "ISP, , s3cret", "ISP, , xxxxxxxx"},
      {kCmdDIAL, "ISP, u, s3cret, more", "ISP, u, xxxxxxxx"},
      {kCmdDIAL, "\"ISP, u, s3cret", "\"ISP, xxxxxxxx"},  // unreadable: all after the comma
      {kCmdDIAL, "ISP, alice", "ISP, alice"},
      {kCmdDIAL, "office-vpn -hangup", "office-vpn -hangup"},
      {kCmdWGET, "https://bob:s3cret@www.example.org/a.csv /in/a.csv",
       "https://bob:xxxxxxxx@www.example.org/a.csv /in/a.csv"},
      {kCmdWGET, "http://bob:s3:cr@et@host:8080?q /in/x", "http://bob:xxxxxxxx@host:8080?q /in/x"},
      {kCmdWGET, "http://bob@host/a /in/a", "http://bob@host/a /in/a"},
      {kCmdWGET, "http://host:8080/a@b:c /in/a", "http://host:8080/a@b:c /in/a"},
      {kCmdUDEF, "PASS s3cret 230", "PASS xxxxxxxx 230"},
      {kCmdUDEF, "acct s3cret 230", "acct xxxxxxxx 230"},
      {kCmdUDEF, "SITE UMASK 022 200", "SITE UMASK 022 200"},
      {kCmdCHWD, "/pub", "/pub"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedArgument(c.id, c.arg), c.shown) << c.arg;
  EXPECT_EQ(MaskedRequest("PASS s3cret\r\n"), "PASS xxxxxxxx\r\n");
  EXPECT_EQ(MaskedRequest("Acct s3cret"), "Acct xxxxxxxx");
  EXPECT_EQ(MaskedRequest("SITE UMASK 022\r\n"), "SITE UMASK 022\r\n");
}

}  // namespace
}  // namespace vanto
