// The reply parsers without a session: the number and the time of a 213
// reply, and the code finder's reset of what it carries.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "parse/reply_parse.h"

namespace vanto {
namespace {

TEST(ReplyParse, NumberAndTimeOf213) {
  struct Case {
    const char* chunk;
    std::optional<uint64_t> number;  // ReplyNumber(chunk, "213 ")
    const char* time;                // TimeReply(chunk)
  };
  const Case cases[] = {
      {"213 1048576\r\n", 1048576, "1048576"},
      {"213 20240102030405.123\r\n", std::nullopt, "20240102030405.123"},
      {"211-Status\r\n213 42\r\n", 42, "42"},                 // the first 213 line counts
      {"213 1\r\n213 2\r\n", 1, "1"},
      {"213 007 \r\n", 7, "007"},                             // a trailing blank ends the value
      {"213 1048576", std::nullopt, ""},                      // the line has not ended: maybe cut
      {"213 12abc\r\n", std::nullopt, ""},
      {"213 2024 01\r\n", 2024, ""},                          // a blank inside is no time
      {"213 \r\n", std::nullopt, ""},
      {"213 99999999999999999999\r\n", std::nullopt, "99999999999999999999"},  // 20 digits: no number
      {"213 123456789012345678901234567890123\r\n", std::nullopt, ""},  // 33 characters
      {"x213 5\r\n", std::nullopt, ""},                       // not at a line start
      {"550 No such file\r\n", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    EXPECT_EQ(ReplyNumber(c.chunk, "213 "), c.number);
    EXPECT_EQ(TimeReply(c.chunk), c.time);
  }
}

TEST(ReplyParse, ResetForgetsTheCarryOverAndAPassiveLineBegun) {
  const ReplyCodeFinder::Mode pasv{.skip_preliminary = false, .whole_final_line = true};
  const ReplyCodeFinder::Mode plain{};
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "kept");
    ReplyCodeFinder f;
    EXPECT_EQ(f.Take("227 Entering (127,0,0,1,", pasv).code, "");
    if (reset) f.Reset();
    const ReplyScan scan = f.Take("195,80)\r\n", pasv);
    EXPECT_EQ(scan.code, reset ? "" : "227 ");
    EXPECT_EQ(scan.line_complete, !reset);
    EXPECT_EQ(scan.line, reset ? "" : "227 Entering (127,0,0,1,195,80)\r\n");

    EXPECT_EQ(f.Take("250-More\r\n25", plain).code, "");
    EXPECT_EQ(f.carry_over(), "\r\n25");
    if (reset) f.Reset();
    EXPECT_EQ(f.Take("0 Done\r\n", plain).code, reset ? "" : "250 ");
  }
}

}  // namespace
}  // namespace vanto
