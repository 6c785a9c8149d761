// The reply reader against servers that misbehave: a passive-mode reply cut
// into pieces or without a usable address, and a reply that never ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/session.h"
#include "ftp/reply.h"

namespace {

using vanto::Session;

// A session whose control connection is one end of a socket pair.
class Server {
 public:
  // Builds a session whose log files go in a fresh temporary directory and whose control socket is
  // fds[0] of a Unix socket pair; fds[1] stays with the test as peer_, so bytes written there are
  // what the reader receives from the server.
  Server() {
    char tmpl[] = "/tmp/vanto_hostile_XXXXXX";
    const char* d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    dir_ = d ? d : "/tmp";
    s_ = std::make_unique<Session>();
    s_->LogFile = vanto::File::Create(dir_ + "/run.log");
    s_->ErrorLogFile = vanto::File::Create(dir_ + "/run.err");
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    s_->Socket.Control = vanto::Socket::Adopt(fds[0]);
    peer_ = fds[1];
  }
  // Closes the server end first, then destroys the session, which holds the control socket and the
  // log files inside dir_, and only then removes the directory.
  ~Server() {
    close(peer_);
    s_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Copying is deleted because two copies would both close the same peer_ descriptor.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Session& s() { return *s_; }

  // One chunk, one call of the reader: its result and the code text left.
  int Feed(const std::string& chunk, std::string* code = nullptr) {
    // The whole chunk goes into the socket in one write before the reader runs, so each chunk is
    // exactly what one reader call can see.
    EXPECT_EQ(write(peer_, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    // One reader call per chunk: the tests expect 1 while the session carries on and 0 with a
    // message in ErrorText once the reply is given up.
    int r = vanto::FillControlBuffer(*s_);
    if (code) *code = s_->ControlBuffer;
    return r;
  }
  // Fails the test with ErrorText shown if the reader did not return 1, and returns the code text:
  // empty until a final line has ended, else the code with its blank, as "227 ".
  std::string Code(const std::string& chunk) {
    std::string code;
    EXPECT_EQ(Feed(chunk, &code), 1) << s_->ErrorText;
    return code;
  }

 private:
  std::string dir_;
  std::unique_ptr<Session> s_;
  int peer_ = -1;
};

// codes[i] is the code text after chunk i, so the code shows only with the chunk that ends the
// final line; "227-" lines give none, and a code split as "22" then "7 " is joined from
// carried-over bytes. Every case ends on port 195 * 256 + 80 = 50000.
TEST(HostileReply, PasvCodeCountsOnlyOnceItsLineHasEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {"cut before the last number",
       {"227 Entering Passive Mode (127,0,0,1,195,", "80).\r\n"}, {"", "227 "}},
      {"cut right after the code", {"227 ", "Entering (127,0,0,1,195,80)\r\n"}, {"", "227 "}},
      {"in three pieces", {"227 Entering (127,0,", "0,1,19", "5,80)\r\n"}, {"", "", "227 "}},
      {"cut before the line feed", {"227 Entering (127,0,0,1,195,80)\r", "\n"}, {"", "227 "}},
      {"code found through the carry-over",
       {"227-Hello\r\n22", "7 Entering (127,0,0,1,195,80)\r\n"}, {"", "227 "}},
      {"code split inside the carry-over",
       {"227-Hello there\r\n2", "27 Entering (127,0,0,1,195,80)\r\n"}, {"", "227 "}},
      {"only the final line counts",
       {"227-Try (10,0,0,1,1,1)\r\n227 Entering (127,0,0,1,195,80)\r\n"}, {"227 "}},
      {"what follows the final line is not read",
       {"227 Entering (127,0,0,1,195,", "80)\r\n200 (10,0,0,1,1,1)\r\n"}, {"", "227 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh socket pair and session per case, so no bytes or parse state carry into the next
    // case.
    Server w;
    // With PASV as the current command the reader also parses the passive address from the final
    // line.
    w.s().CurrentCommand.Id = vanto::kCmdPASV;
    for (size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(w.Code(c.chunks[i]), c.codes[i]) << i;
    EXPECT_EQ(w.s().PassiveAddress.Dotted(), "127.0.0.1");
    EXPECT_EQ(w.s().PassiveAddress.port, 195 * 256 + 80);
    EXPECT_EQ(w.s().Reader.PassiveProblem, "");
  }
}

// The code stays "229 " even when the port is unusable; the reader reports that in PassiveProblem
// instead. Three equal printable, non-blank delimiters before the digits and the same one after
// are needed; at most six digits are read, so twenty digits give no port rather than a range
// error.
TEST(HostileReply, EpsvPort) {
  const std::string none = "No passive port (|||port|) in the reply to EPSV\r\n";
  const std::string range = "Passive port in the reply to EPSV is not 1 to 65535\r\n";
  struct Case {
    std::vector<std::string> chunks;
    std::string problem;
    int port;
  };
  const Case cases[] = {
      {{"229 Entering Extended Passive Mode (|||50000|)\r\n"}, "", 50000},
      {{"229 Entering (!!!1!)\r\n"}, "", 1},                  // any printable delimiter
      {{"229 Entering (|||5", "0000|)\r\n"}, "", 50000},      // split across receives
      {{"229 (junk) (|||2121|)\r\n"}, "", 2121},              // the first of that form counts
      {{"229 Entering Extended Passive Mode\r\n"}, none, 0},
      {{"229 Entering (|||50000)\r\n"}, none, 0},              // no closing delimiter
      {{"229 Entering (||50000|)\r\n"}, none, 0},              // two delimiters only
      {{"229 Entering (|||-1|)\r\n"}, none, 0},
      {{"229 Entering ( |||1|)\r\n"}, none, 0},                // a blank is no delimiter
      {{"229 Entering (|||0|)\r\n"}, range, 0},
      {{"229 Entering (|||65536|)\r\n"}, range, 0},
      {{"229 Entering (|||99999999999999999999|)\r\n"}, none, 0},  // never read past 6 digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunks[0]);
    Server w;
    w.s().CurrentCommand.Id = vanto::kCmdPASV;
    // Extended selects the (|||port|) form while the command id stays PASV.
    w.s().Reader.Extended = true;
    std::string code;
    for (const std::string& chunk : c.chunks) code = w.Code(chunk);
    EXPECT_EQ(code, "229 ");
    EXPECT_EQ(w.s().Reader.PassiveProblem, c.problem);
    if (c.problem.empty()) {
      EXPECT_EQ(w.s().PassiveAddress.port, c.port);
    }
  }
}

// Only the last parenthesised group is read, so a trailing "(junk)" hides a good address; each
// number must be 0 to 255 and at most 63 characters, and the port from the last two must not be 0.
TEST(HostileReply, PasvAddressThatCannotBeUsed) {
  const std::string none = "No passive address (h1,h2,h3,h4,p1,p2) in the reply to PASV\r\n";
  struct Case {
    std::string reply;
    std::string problem;
  };
  const Case cases[] = {
      {"227 Entering Passive Mode.\r\n", none},
      {"227 Entering Passive Mode (127,0,0,1,4).\r\n", none},
      {"227 Entering Passive Mode (10,0,0\r\n", none},
      {"227 Entering Passive Mode (127,0,0,1,256,1)\r\n",
       "Passive address in the reply to PASV has the number 256, not 0 to 255\r\n"},
      {"227 Entering Passive Mode (127,0,0,1,-4,1)\r\n",
       "Passive address in the reply to PASV has the number -4, not 0 to 255\r\n"},
      {"227 Entering Passive Mode (127,0,0,1," + std::string(64, '1') + ",1)\r\n",
       "Passive address in the reply to PASV has a number of more than 63 characters\r\n"},
      {"227 Entering Passive Mode (127,0,0,1,0,0)\r\n",
       "Passive address in the reply to PASV has port 0\r\n"},
      {"227 Entering (127,0,0,1,4,1) (junk)\r\n", none},  // the last parenthesis counts
      {"227 Entering (127,0,0,1,4,1)\r\n", ""},
      {"227 Entering (10,0,0,5, 4,1)\r\n", ""},  // a blank after a comma reads as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Server w;
    w.s().CurrentCommand.Id = vanto::kCmdPASV;
    EXPECT_EQ(w.Code(c.reply), "227 ");
    EXPECT_EQ(w.s().Reader.PassiveProblem, c.problem);
  }
  {  // an address left by an earlier reply is not good for the next one
    Server w;
    w.s().CurrentCommand.Id = vanto::kCmdPASV;
    EXPECT_EQ(w.Code("227 Entering (127,0,0,1,4,1)\r\n"), "227 ");
    // A reply without an address must set the problem even though the reply before it stored one.
    EXPECT_EQ(w.Code("227 Entering Passive Mode\r\n"), "227 ");
    EXPECT_EQ(w.s().Reader.PassiveProblem, none);
  }
  {  // a final line longer than the reader keeps
    Server w;
    w.s().CurrentCommand.Id = vanto::kCmdPASV;
    // 28 bytes here, 9 * 500 of filler and CR LF make 4530 bytes, over the 4096 kept: the code
    // still comes, but with the length problem.
    EXPECT_EQ(w.Code("227 Entering (127,0,0,1,4,1)"), "");
    std::string filler(500, ' ');
    for (int i = 0; i < 9; ++i) EXPECT_EQ(w.Code(filler), "");
    EXPECT_EQ(w.Code("\r\n"), "227 ");
    EXPECT_EQ(w.s().Reader.PassiveProblem, "Reply to PASV longer than 4096 bytes\r\n");
  }
}

// Each line is 4 + 506 + 2 = 512 bytes, so 2048 continuation lines make exactly 1048576 bytes and
// are still taken; the final line after them crosses the bound and the reader returns 0.
TEST(HostileReply, OneReplyIsBounded) {
  const std::string line = "220-" + std::string(506, 'x') + "\r\n";  // 512 bytes
  const std::string too_long =
      "Reply from the server too long: more than 1048576 bytes without the reply the "
      "command waits for\r\n";
  Server w;
  w.s().CurrentCommand.Id = vanto::kCmdCONN;
  for (int i = 0; i < 2048; ++i) ASSERT_EQ(w.Code(line), "") << i;  // exactly 1 MiB
  EXPECT_EQ(w.Feed("220 Ready\r\n"), 0);
  EXPECT_EQ(w.s().ErrorText, too_long);

  // An accepted reply starts the count afresh; replies that decide nothing do not.
  Server v;
  v.s().CurrentCommand.Id = vanto::kCmdUSER;
  // 2000 lines, 1024000 bytes, stay just under the bound before the 331 reply.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(v.Code(line), "") << i;
  EXPECT_EQ(v.Code("331 Password\r\n"), "331 ");
  // CheckFor finding the code it waits for resets the byte count, so the 2048 replies below do not
  // add to the earlier 2000 lines.
  EXPECT_TRUE(vanto::CheckFor(v.s(), "331 ", v.s().ControlBytes));
  const std::string other = "220 Ready again" + std::string(495, '.') + "\r\n";  // 512 bytes
  // Each "220 " reply completes but is not the awaited 230, so CheckFor is false and the count
  // grows to 1 MiB; the 230 then arrives past the bound.
  for (int i = 0; i < 2048; ++i) {
    ASSERT_EQ(v.Code(other), "220 ") << i;
    ASSERT_FALSE(vanto::CheckFor(v.s(), "230 ", v.s().ControlBytes));
  }
  EXPECT_EQ(v.Feed("230 In\r\n"), 0);
  EXPECT_EQ(v.s().ErrorText, too_long);
}

}  // namespace
