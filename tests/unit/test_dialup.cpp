/*
 * Tests the dial-up helpers: splitting a DIAL argument into entry, user and password, finding the
 * entry name before "-hangup", reading nmcli terse name lists, building nmcli password file text,
 * and RunCaptured. The splitting and parsing tests call pure functions on fixed tables. The
 * RunCaptured tests start real /bin/sh children and time them with a steady clock, so they check
 * the time limit, the output cap and the exit status from outside.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include "dialup/dial.h"
#include "dialup/ras.h"
#include "platform/process.h"

namespace {

struct SplitRow {
  const char* arg;
  const char* entry;
  const char* user;
  const char* password;
};

// Fields split at commas, and only one blank after a comma is skipped. A quoted field may hold
// commas and blanks and loses its quotes. A quote inside an unquoted field stays, and a blank
// before a comma stays in the field, as in "ISP ".
const SplitRow kSplits[] = {
    {"ISP, alice, secret", "ISP", "alice", "secret"},
    {"ISP,alice,secret", "ISP", "alice", "secret"},
    {"ISP", "ISP", "", ""},
    {"ISP, alice", "ISP", "alice", ""},
    {"ISP,  two blanks", "ISP", " two blanks", ""},  // only one blank is skipped
    {"ISP, , pw", "ISP", "", "pw"},
    {"\"A, B\", \"u,1\", \"p w,\"", "A, B", "u,1", "p w,"},
    {"\"ISP\"", "ISP", "", ""},
    {"\"ISP\",alice", "ISP", "alice", ""},
    {"ISP , a\"b", "ISP ", "a\"b", ""},  // a quote inside a field is kept
};

TEST(DialArgument, SplitsIntoEntryUserPassword) {
  for (const SplitRow& r : kSplits) {
    vanto::DialFields f;
    std::string why;
    ASSERT_TRUE(vanto::SplitDialArgument(r.arg, f, why)) << r.arg << ": " << why;
    EXPECT_EQ(f.entry, r.entry) << r.arg;
    EXPECT_EQ(f.user, r.user) << r.arg;
    EXPECT_EQ(f.password, r.password) << r.arg;
  }
}

TEST(DialArgument, RefusesWhatItCannotReadAndNeverEchoesIt) {
  // The refused forms are a fourth field, a trailing comma, an unclosed quote, text after a
  // closing quote, and an empty entry, quoted or not. The reason must not contain "secret", so a
  // password never reaches an error message.
  for (const char* arg : {"ISP, u, secret, more", "ISP, u, secret,", "\"ISP, u, secret",
                          "\"ISP\"x, secret", "", ", u, secret", "\"\", u, secret"}) {
    vanto::DialFields f;
    std::string why;
    EXPECT_FALSE(vanto::SplitDialArgument(arg, f, why)) << arg;
    EXPECT_FALSE(why.empty()) << arg;
    EXPECT_EQ(why.find("secret"), std::string::npos) << why;
  }
}

TEST(DialArgument, HangUpNameIsTheTextBeforeTheHangupWord) {
  const struct {
    const char* arg;
    const char* name;
  } cases[] = {
      {"MyISP -hangup", "MyISP"},
      {"office-vpn -hangup", "office-vpn"},      // a '-' belongs to the name
      {"My-ISP -hangup", "My-ISP"},
      {"Dial, Up ISP -hangup", "Dial, Up ISP"},
      {"\"office-vpn\" -hangup", "office-vpn"},  // quotes removed
      {"\"a -hangup b\" -hangup", "a -hangup b"},
      {"  office-vpn   -hangup  ", "office-vpn"},  // blanks trimmed
      {"a-hangup-b -hangup", "a-hangup-b"},
      {"ISP-hangup", "ISP"},                       // no word: the first "-hangup"
      {" -hangup", ""},
      {"-hangup", ""},
      {"\"\" -hangup", ""},
  };
  // A "-hangup" standing as a word outside quotes wins over one inside a name or inside quotes.
  // Only when none stands alone is the text cut at the first occurrence, so "ISP-hangup" gives
  // "ISP".
  for (const auto& c : cases) EXPECT_EQ(vanto::HangUpName(c.arg), c.name) << c.arg;
}

TEST(Nmcli, TerseNamesAreUnescaped) {
  // In nmcli terse output a backslash escapes ':' and '\'. Lines end at LF with any CR removed,
  // and empty lines give no name.
  auto names = vanto::ras::ParseTerseNames("Office\\:Line\nback\\\\slash\r\n\nlast");
  EXPECT_EQ(names, (std::vector<std::string>{"Office:Line", "back\\slash", "last"}));
  EXPECT_TRUE(vanto::ras::ParseTerseNames("").empty());
}

TEST(Nmcli, PasswdFileHoldsOnlyWhatWasGiven) {
  // With nothing given the text is empty. A user alone adds no line containing "password". A
  // password is written as is, colons included, under both the pppoe and the vpn.secrets keys.
  EXPECT_EQ(vanto::ras::PasswdFileText("", ""), "");
  std::string user_only = vanto::ras::PasswdFileText("bob", "");
  EXPECT_NE(user_only.find("gsm.username:bob\n"), std::string::npos);
  EXPECT_EQ(user_only.find("password"), std::string::npos);
  std::string both = vanto::ras::PasswdFileText("bob", "p:w");
  EXPECT_NE(both.find("pppoe.password:p:w\n"), std::string::npos);
  EXPECT_NE(both.find("vpn.secrets.password:p:w\n"), std::string::npos);
}

double SecondsOf(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(RunCaptured, KeepsBothStreamsAndTheStatus) {
  // The third argument bounds the run's time and the fourth bounds how many output bytes are kept.
  auto r = vanto::RunCaptured({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}, 5000, 100);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.cut);
}

TEST(RunCaptured, BoundsTheOutputAndStillReadsToTheEnd) {
  // Only 1000 of 300000 bytes are kept and cut is set. The exit status 0 still arrives, so the
  // pipe was read to its end rather than the run stopping at the cap.
  auto r = vanto::RunCaptured({"/bin/sh", "-c", "head -c 300000 /dev/zero; exit 0"}, 5000, 1000);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.cut);
}

TEST(RunCaptured, KillsAChildThatOverrunsItsTime) {
  vanto::CapturedRun r;
  double took = SecondsOf([&] { r = vanto::RunCaptured({"/bin/sh", "-c", "sleep 30"}, 300, 100); });
  EXPECT_TRUE(r.timed_out);
  // A killed child reports status -1, and it ends well before its 30-second sleep.
  EXPECT_EQ(r.status, -1);
  EXPECT_LT(took, 3.0);
}

TEST(RunCaptured, EndsWithTheChildEvenWhenItsOwnChildHoldsThePipes) {
  vanto::CapturedRun r;
  double took =
      SecondsOf([&] { r = vanto::RunCaptured({"/bin/sh", "-c", "sleep 3 & echo gone"}, 10000, 100); });
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "gone\n");
  EXPECT_LT(took, 2.0);
}

TEST(RunCaptured, AProgramThatCannotStartIsToldAtOnce) {
  auto r = vanto::RunCaptured({"/nonexistent/nmcli", "connection"}, 5000, 100);
  // An exec failure shows up as started false with errno ENOENT. FindProgram returns empty for a
  // missing path and the path itself for an existing one.
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_EQ(vanto::FindProgram("/nonexistent/nmcli"), "");
  EXPECT_EQ(vanto::FindProgram("/bin/sh"), "/bin/sh");
}

}  // namespace
