#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "transfer/resume.h"

namespace vanto {
namespace {

ResumeEntry Download(std::string remote, std::string local, std::string stamp) {
  ResumeEntry e;
  e.kind = 'G';
  e.server = "ftp.example.org:21";
  e.remote = std::move(remote);
  e.local = std::move(local);
  e.part = "/srv/in/.f.vanto-part";
  e.dev = 2049;
  e.ino = 18446744073709551615ull;
  e.size = 10000;
  e.stamp = std::move(stamp);
  return e;
}

TEST(ResumeRecords, AnyNameComesBackAsItWas) {
  const std::vector<ResumeEntry> entries = {
      Download("plain.bin", "/srv/in/plain.bin", "20261201101500"),
      Download("a name with blanks", "/srv/in/a name\twith tab", ""),
      Download("100%", "/srv/in/%41", "1"),
      Download("-", "/srv/in/-", "-"),
      Download("line\r\nend", "/srv/in/\x01\x7f\xff", "2026"),
  };
  const std::string text = FormatResumeRecords(entries);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  EXPECT_EQ(ParseResumeRecords(text), entries);
}

TEST(ResumeRecords, LinesThatCannotBeReadAreLeftOut) {
  const std::string good = "G h:21 r /l /p 1 2 3 t\n";
  for (const char* bad : {
           "X h:21 r /l /p 1 2 3 t\n",     // no such kind
           "G h:21 r /l /p 1 2 3\n",       // a field short
           "G h:21 r /l /p 1 2 3 t u\n",   // a field over
           "G h:21 r /l /p x 2 3 t\n",     // not a number
           "G h:21 r /l /p 1 2 99999999999999999999999 t\n",  // too large
           "G h:21 r%4 /l /p 1 2 3 t\n",   // a cut escape
           "G h:21 r%zz /l /p 1 2 3 t\n",  // not hex
           "G - r /l /p 1 2 3 t\n",        // no server
           "G h:21  r /l /p 1 2 3 t\n",    // an empty field
       }) {
    const auto got = ParseResumeRecords(std::string(bad) + good);
    ASSERT_EQ(got.size(), 1u) << bad;
    EXPECT_EQ(got[0].remote, "r") << bad;
  }
}

TEST(ResumeRecords, ReadsAtMostTheBound) {
  std::string text;
  for (size_t i = 0; i < kMaxResumeEntries + 10; ++i)
    text += "P h:21 r" + std::to_string(i) + " /l 0 0 0 1 2\n";
  EXPECT_EQ(ParseResumeRecords(text).size(), kMaxResumeEntries);
}

}  // namespace
}  // namespace vanto
