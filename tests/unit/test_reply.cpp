// The reply reader and the reply check, driven over a socket pair with a
// real log file, so that the reader's receives, its carry-over and the
// check's read-back of the last log line all run as in a session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/session.h"
#include "ftp/reply.h"

namespace {

using vanto::Session;

// Reads the whole file through its stream buffer, so the log checks can compare byte for byte.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A session whose control connection is one end of a socket pair; the test
// writes the server's bytes on the other end.
class Wire {
 public:
  Wire() {
    // mkdtemp fills in the XXXXXX. Both logs are created in the new directory, so each Wire reads
    // only its own log.
    char tmpl[] = "/tmp/vanto_reply_XXXXXX";
    const char* d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    dir_ = d ? d : "/tmp";
    s_ = std::make_unique<Session>();
    s_->LogPath = dir_ + "/run.log";
    s_->ErrorLogPath = dir_ + "/run.err";
    s_->LogFile = vanto::File::Create(s_->LogPath);
    s_->ErrorLogFile = vanto::File::Create(s_->ErrorLogPath);
    int fds[2];
    // A Unix stream socket pair stands in for the server link: fds[0] becomes the session's
    // control socket, and fds[1] is kept for writing the server's bytes.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    s_->Socket.Control = vanto::Socket::Adopt(fds[0]);
    peer_ = fds[1];
  }
  ~Wire() {
    // The peer is closed and the session destroyed, closing its files, before the directory
    // holding the logs is removed.
    ClosePeer();
    s_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  Session& s() { return *s_; }
  std::string Log() const { return ReadAll(s_->LogPath); }
  void ClosePeer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }

  // One chunk from the server, one call of the reader; the code text left.
  std::string Feed(const std::string& chunk) {
    EXPECT_EQ(write(peer_, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    // Each chunk gets exactly one FillControlBuffer call, which must succeed. ControlBytes is 4
    // after every call, whether or not a code was found, so only the buffer text tells the two
    // apart: empty, or three digits and a blank.
    EXPECT_EQ(vanto::FillControlBuffer(*s_), 1) << "chunk: " << chunk;
    EXPECT_EQ(s_->ControlBytes, 4);
    return s_->ControlBuffer;
  }

 private:
  std::string dir_;
  std::unique_ptr<Session> s_;
  int peer_ = -1;
};

struct ReaderCase {
  const char* name;
  int command;
  std::vector<std::string> chunks;
  std::vector<std::string> codes;  // the code text after each chunk
};

TEST(ReplyReader, FindsTheFinalReplyCodeAcrossChunks) {
  // The block is 4 + 504 + 2 + 2 = 512 bytes, so one whole receive ends with the first two digits
  // of the final line.
  const std::string fullBlock = "220-" + std::string(504, 'x') + "\r\n22";  // one whole receive
  // A code counts only at the start of a line: a first digit from 1 to 5, two more digits, then a
  // blank. The tail of one receive is joined to the next, so a line cut between chunks is still
  // found. LIST and STOR pass over their 150 or 125 reply while other commands take it, and only
  // the first final code is taken.
  const ReaderCase cases[] = {
      {"multi-line reply whole", vanto::kCmdPASS,
       {"230-Welcome\r\n230-Be nice\r\n230 Logged in\r\n"}, {"230 "}},
      {"multi-line reply in two chunks, cut after a line end", vanto::kCmdPASS,
       {"230-Welcome\r\n230-Be nice\r\n", "230 Logged in\r\n"}, {"", "230 "}},
      {"multi-line reply in two chunks, cut inside a line", vanto::kCmdPASS,
       {"230-Welcome\r\n230-Be ni", "ce\r\n230 Logged in\r\n"}, {"", "230 "}},
      {"final line split as LF 22 | 0 blank", vanto::kCmdCONN,
       {"220-Hello there\r\n22", "0 Ready\r\n"}, {"", "220 "}},
      {"split on a full receive", vanto::kCmdCONN, {fullBlock, "0 Ready\r\n"}, {"", "220 "}},
      {"split right before the line feed", vanto::kCmdCONN,
       {"220-Hello there\r", "\n220 Ready\r\n"}, {"", "220 "}},
      {"short chunks stay joined in the carry-over", vanto::kCmdCONN,
       {"220-Hello\r\n", "22", "0 Ready\r\n"}, {"", "", "220 "}},
      {"a reply whose first receive is only its first digits", vanto::kCmdCONN,
       {"22", "0 Ready\r\n"}, {"", "220 "}},
      {"after a tail ending in a digit the first byte starts no line", vanto::kCmdCHWD,
       {"250-Files: 12", "200 not a line start\r\n"}, {"", ""}},
      {"... and a code after the next line feed is found", vanto::kCmdCHWD,
       {"250-Files: 12", "200 not a line start\r\n250 Done\r\n"}, {"", "250 "}},
      {"LIST passes over 150 and takes 226", vanto::kCmdLIST,
       {"150 Opening data connection\r\n226 Transfer complete\r\n"}, {"226 "}},
      {"LIST passes over a 150 found through the join", vanto::kCmdLIST,
       {"150-Opening data\r\n15", "0 Here it comes\r\n226 Done\r\n"}, {"", "226 "}},
      {"STOR passes over 125", vanto::kCmdSTOR, {"125 Go ahead\r\n", "226 Done\r\n"}, {"", "226 "}},
      {"CHWD takes 150 first", vanto::kCmdCHWD,
       {"150 Opening data connection\r\n226 Transfer complete\r\n"}, {"150 "}},
      {"two final replies in one chunk: only the first", vanto::kCmdTYPE,
       {"200 Type set\r\n150 Something\r\n"}, {"200 "}},
      {"0, 6-9 and code-hyphen are no codes", vanto::kCmdCHWD,
       {"000 a\r\n600 b\r\n999 c\r\n25 d\r\n250-e\r\n2500 f\r\n"}, {""}},
      {"a line without a blank after the code is no code", vanto::kCmdCHWD,
       {"250\r\n"}, {""}},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.chunks.size(), c.codes.size());
    // A fresh Wire per case keeps carry-over and log content from leaking between cases.
    Wire w;
    w.s().CurrentCommand.Id = c.command;
    std::string all;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // A chunk longer than one block would need two reader calls, which Feed does not make.
      ASSERT_LE(c.chunks[i].size(), vanto::kControlBlock);
      EXPECT_EQ(w.Feed(c.chunks[i]), c.codes[i]) << "after chunk " << i;
      all += c.chunks[i];
    }
    EXPECT_EQ(w.Log(), all);  // every received byte is logged, nothing else
  }
}

TEST(ReplyReader, ReadsAtMostOneBlockPerCall) {
  Wire w;
  w.s().CurrentCommand.Id = vanto::kCmdCHWD;
  // 512 bytes of a line, then the final reply: the first call must not see it.
  std::string big = "250-" + std::string(506, 'a') + "\r\n250 Done\r\n";
  EXPECT_EQ(w.Feed(big), "");
  // The second call reads the rest, including the final line, and finds its code.
  EXPECT_EQ(vanto::FillControlBuffer(w.s()), 1);
  EXPECT_STREQ(w.s().ControlBuffer, "250 ");
  EXPECT_EQ(w.Log(), big);
}

TEST(ReplyReader, CarryOverOutlivesACommandUntilReset) {
  Wire w;
  w.s().CurrentCommand.Id = vanto::kCmdCHWD;
  EXPECT_EQ(w.Feed("250-More to come\r\n25"), "");
  w.s().CurrentCommand.Id = vanto::kCmdTYPE;  // the next command receives the rest
  EXPECT_EQ(w.Feed("0 Done\r\n"), "250 ");

  EXPECT_EQ(w.Feed("250-More to come\r\n25"), "");
  // Reset drops the carried tail, so the 0 that follows no longer completes a 250 code.
  w.s().Reader.Finder.Reset();
  EXPECT_EQ(w.Feed("0 Done\r\n"), "");
}

TEST(ReplyReader, ClosedOrFailedReceiveFails) {
  {
    Wire w;
    // With the peer closed the receive sees end of stream, so the call fails with the fixed
    // message and logs nothing.
    w.ClosePeer();
    EXPECT_EQ(vanto::FillControlBuffer(w.s()), 0);
    EXPECT_EQ(w.s().ErrorText, "Error receiving data in FillControlBuffer()");
    EXPECT_EQ(w.Log(), "");
  }
  {
    Wire w;  // nothing to read on a non-blocking socket
    EXPECT_EQ(vanto::FillControlBuffer(w.s()), 0);
    EXPECT_EQ(w.s().ErrorText, "Error receiving data in FillControlBuffer()");
  }
}

TEST(ReplyReader, PassiveAddressFromPasvReply) {
  struct Case {
    const char* reply;
    const char* address;
    int port;
  };
  // Address and port come from a group of six numbers, the later one when there are two, with the
  // port as field 5 times 256 plus field 6: 4*256+1 = 1025 and 195*256+80 = 50000. Fields keep
  // only their low 8 bits, so 300 gives 44 and 256 gives 0, and missing fields read as 0.
  const Case cases[] = {
      {"227 Entering Passive Mode (10,0,0,5,4,1)\r\n", "10.0.0.5", 1025},
      {"227 Entering Passive Mode (10,0,0,5, 4,1)\r\n", "10.0.0.5", 4},  // blank: field 5 is 0
      {"227 Entering Passive Mode (1,2,3,4,0,21) (127,0,0,1,195,80)\r\n", "127.0.0.1", 50000},
      {"227 Entering Passive Mode (300,2,3,4,256,1)\r\n", "44.2.3.4", 1},  // low 8 bits; port wraps
      {"227 Entering Passive Mode (10,0,0\r\n", "10.0.0.0", 0},         // cut short: no overrun
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Wire w;
    w.s().CurrentCommand.Id = vanto::kCmdPASV;
    EXPECT_EQ(w.Feed(c.reply), "227 ");
    EXPECT_EQ(w.s().PassiveAddress.Dotted(), c.address);
    EXPECT_EQ(w.s().PassiveAddress.port, c.port);
  }
  Wire w;  // only while the command is PASV
  w.s().CurrentCommand.Id = vanto::kCmdTYPE;
  // A TYPE reply carrying the same numbers leaves the passive port at 0.
  w.Feed("200 ok (10,0,0,5,4,1)\r\n");
  EXPECT_EQ(w.s().PassiveAddress.port, 0);
}

TEST(ReplyReader, AnnouncedSizeFromRetrReply) {
  struct Case {
    int command;
    uint64_t before;
    const char* reply;
    uint64_t after;
  };
  // The size is taken only for RETR, and only while ExpectedSize is still 0, from a parenthesized
  // number followed by the word bytes, passing over other parentheses. Other words, a sign, or a
  // reply that ends early leave it at 0. A number too large for 63 bits is held at INT64_MAX.
  const Case cases[] = {
      {vanto::kCmdRETR, 0, "150 Opening BINARY mode for a.txt (2048 bytes)\r\n", 2048},
      {vanto::kCmdRETR, 7, "150 Opening BINARY mode for a.txt (2048 bytes)\r\n", 7},
      {vanto::kCmdRETR, 0, "150 Opening for big.iso (5368709120 bytes)\r\n", 5368709120ULL},
      {vanto::kCmdRETR, 0, "150 Opening (mode x) for a.txt (2048 bytes)\r\n", 2048},
      {vanto::kCmdRETR, 0, "150 Opening for a.txt (2048 octets)\r\n", 0},
      {vanto::kCmdRETR, 0, "150 Opening for a.txt (-5 bytes)\r\n", 0},
      {vanto::kCmdRETR, 0, "150 Opening for a.txt (99999999999999999999999 bytes)\r\n",
       uint64_t{INT64_MAX}},
      {vanto::kCmdRETR, 0, "150 Opening for a.txt (2048 b", 0},  // ends before the 'y'
      {vanto::kCmdLIST, 0, "150 Opening for a.txt (2048 bytes)\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Wire w;
    w.s().CurrentCommand.Id = c.command;
    w.s().ExpectedSize = c.before;
    w.Feed(c.reply);
    EXPECT_EQ(w.s().ExpectedSize, c.after);
  }
}

TEST(ReplyReader, DebugTraces) {
  Wire w;
  // With DebugEx the reader writes its carry-over, the joined text and the code string to the log
  // after the received bytes. The same trace lines, without the received bytes, go to the error
  // log.
  w.s().DebugEx = 1;
  w.s().CurrentCommand.Id = vanto::kCmdCONN;
  EXPECT_EQ(w.Feed("220-Hi\r\n22"), "");
  EXPECT_EQ(w.Feed("0 Ready\r\n"), "220 ");
  // The first call saves the tail after the last line end; the second joins it to the new bytes,
  // and the code 220 is found in the joined text.
  const std::string first = "Carry Over=\r\n22\r\nstring=\r\n";
  const std::string second = "Carried Over=\r\n22\r\nCombined=\r\n220 Re\r\nstring=220 \r\n";
  EXPECT_EQ(w.Log(), "220-Hi\r\n22" + first + "0 Ready\r\n" + second);
  EXPECT_EQ(ReadAll(w.s().ErrorLogPath), first + second);
}

struct CheckCase {
  const char* name;
  int command;
  const char* expected;
  const char* reply;  // what the server sends; its code is judged
  // Defaults let each case set only what it changes. A result of false with an empty error means
  // the check is still waiting.
  int saved_count = 0;
  int delete_override_550 = 0;
  int delr_override = 0;
  int dir_can_do_nothing = 0;
  int reply530_before = 0;
  bool result = false;
  const char* error = "";  // "<line>" stands for the reply line itself
  int reply550 = 0;
  int reply530_after = 0;
  int logged_in = 0;
  int multi = 0;       // MultiCommand: kCmdMGET for the delete "DeleteAfterGet" adds
  // the store's own SIZE request
  vanto::StoreResumeStep resume_step = vanto::StoreResumeStep::Idle;
};

TEST(ReplyCheck, AcceptsRefusesOrWaits) {
  const std::string longLine = "550 " + std::string(150, 'n') + "\r\n";
  // PASS takes a 530 twice, counting in Reply530Count, refuses the third, and a 230 resets the
  // count. 226 and 250, and 200 and 250, stand in for each other. In a temp script, with
  // SavedCommandCount above 0, a 550 is accepted for RETR and STOR and sets Reply550, except for a
  // store's own SIZE. DELR550OverRide takes a 4xx for DELR only, and DirCmdCanDoNothing covers
  // MDIR and RDIR.
  const CheckCase cases[] = {
      {.name = "same code", .command = vanto::kCmdCHWD, .expected = "250 ",
       .reply = "250 CWD ok\r\n", .result = true},
      {.name = "331 expected, 230 logs in", .command = vanto::kCmdUSER, .expected = "331 ",
       .reply = "230 No password needed\r\n", .result = true, .logged_in = 1},
      {.name = "PASS 530 first", .command = vanto::kCmdPASS, .expected = "230 ",
       .reply = "530 Login incorrect.\r\n", .result = true, .reply530_after = 1},
      {.name = "PASS 530 second", .command = vanto::kCmdPASS, .expected = "230 ",
       .reply = "530 Login incorrect.\r\n", .reply530_before = 1, .result = true,
       .reply530_after = 2},
      {.name = "PASS 530 third", .command = vanto::kCmdPASS, .expected = "230 ",
       .reply = "530 Login incorrect.\r\n", .reply530_before = 2, .error = "<line>",
       .reply530_after = 2},
      {.name = "PASS 230 resets the 530 count", .command = vanto::kCmdPASS, .expected = "230 ",
       .reply = "230 ok\r\n", .reply530_before = 2, .result = true},
      {.name = "PASS 332", .command = vanto::kCmdPASS, .expected = "230 ",
       .reply = "332 Need account\r\n", .result = true},
      {.name = "ACCT 332 is no 230", .command = vanto::kCmdACCT, .expected = "230 ",
       .reply = "332 Need account\r\n"},
      {.name = "USER 530 is refused", .command = vanto::kCmdUSER, .expected = "331 ",
       .reply = "530 Not allowed\r\n", .error = "<line>"},
      {.name = "120 keeps waiting", .command = vanto::kCmdCONN, .expected = "220 ",
       .reply = "120 Ready in 5 minutes\r\n"},
      {.name = "RDIR takes 257", .command = vanto::kCmdRDIR, .expected = "250 ",
       .reply = "257 Done\r\n", .result = true},
      {.name = "CHWD does not take 257", .command = vanto::kCmdCHWD, .expected = "250 ",
       .reply = "257 Done\r\n"},
      {.name = "226 expected, 250", .command = vanto::kCmdSTOR, .expected = "226 ",
       .reply = "250 Done\r\n", .result = true},
      {.name = "200 expected, 250", .command = vanto::kCmdTYPE, .expected = "200 ",
       .reply = "250 Done\r\n", .result = true},
      {.name = "250 expected, 200", .command = vanto::kCmdCHWD, .expected = "250 ",
       .reply = "200 Done\r\n", .result = true},
      {.name = "550 RETR in a temp script", .command = vanto::kCmdRETR, .expected = "226 ",
       .reply = "550 No such file\r\n", .saved_count = 3, .result = true, .reply550 = 1},
      {.name = "550 STOR in a temp script is skipped", .command = vanto::kCmdSTOR,
       .expected = "226 ", .reply = "550 No such directory\r\n", .saved_count = 3,
       .result = true, .reply550 = 1},
      {.name = "550 to a store's own SIZE in a temp script", .command = vanto::kCmdSTOR,
       .expected = "213 ", .reply = "550 No such file\r\n", .saved_count = 3,
       .error = "<line>", .resume_step = vanto::StoreResumeStep::SizeAsked},
      {.name = "550 to DeleteAfterGet's DELE takes no override", .command = vanto::kCmdDELR,
       .expected = "250 ", .reply = "550 Permission denied\r\n", .saved_count = 1,
       .delete_override_550 = 1, .delr_override = 1, .error = "<line>",
       .multi = vanto::kCmdMGET},
      {.name = "550 RETR plain", .command = vanto::kCmdRETR, .expected = "226 ",
       .reply = "550 No such file\r\n", .error = "<line>"},
      {.name = "long refusal line comes back whole", .command = vanto::kCmdRETR,
       .expected = "226 ", .reply = longLine.c_str(), .error = "<line>"},
      {.name = "550 DELR in a temp script", .command = vanto::kCmdDELR, .expected = "250 ",
       .reply = "550 Locked\r\n", .saved_count = 1,
       .error = "550 error during a remote delete"},
      {.name = "550 DELR in a temp script, 550DeleteOverRide", .command = vanto::kCmdDELR,
       .expected = "250 ", .reply = "550 Locked\r\n", .saved_count = 1,
       .delete_override_550 = 1, .result = true, .reply550 = 1},
      {.name = "DELR550OverRide takes a 4xx", .command = vanto::kCmdDELR, .expected = "250 ",
       .reply = "450 Busy\r\n", .delr_override = 1, .result = true},
      {.name = "DELR550OverRide is for DELR only", .command = vanto::kCmdCHWD,
       .expected = "250 ", .reply = "550 No\r\n", .delr_override = 1, .error = "<line>"},
      {.name = "DirCmdCanDoNothing MDIR", .command = vanto::kCmdMDIR, .expected = "257 ",
       .reply = "550 Exists\r\n", .dir_can_do_nothing = 1, .result = true},
      {.name = "DirCmdCanDoNothing RDIR", .command = vanto::kCmdRDIR, .expected = "250 ",
       .reply = "421 Later\r\n", .dir_can_do_nothing = 1, .result = true},
      {.name = "DirCmdCanDoNothing not for CHWD", .command = vanto::kCmdCHWD, .expected = "250 ",
       .reply = "550 No\r\n", .dir_can_do_nothing = 1, .error = "<line>"},
      {.name = "MDIR refused without the setting", .command = vanto::kCmdMDIR, .expected = "257 ",
       .reply = "550 Exists\r\n", .error = "<line>"},
      {.name = "no final line yet", .command = vanto::kCmdCHWD, .expected = "250 ",
       .reply = "250-Still talking\r\n"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    Session& s = w.s();
    s.CurrentCommand.Id = c.command;
    s.SavedCommandCount = c.saved_count;
    s.DeleteOverRide550 = c.delete_override_550;
    s.DELR550OverRide = c.delr_override;
    s.DirCmdCanDoNothing = c.dir_can_do_nothing;
    s.Reply530Count = c.reply530_before;
    s.MultiCommand = c.multi;
    s.Store.ResumeStep.Set(c.resume_step);
    // The header line puts a line feed in the log before the reply, so reading back the last log
    // line returns the reply line whole.
    std::string head = "*** VANTO header line\r\n";
    vanto::LogWrite(s, head);
    w.Feed(c.reply);
    // CheckFor judges the code text the reader left, passing ControlBytes as its length.
    EXPECT_EQ(vanto::CheckFor(s, c.expected, s.ControlBytes), c.result);
    // A refusal's message is either the reply line read back from the log or a fixed text.
    const std::string want_error = std::string(c.error) == "<line>" ? c.reply : c.error;
    EXPECT_EQ(s.ErrorText, want_error);
    EXPECT_EQ(s.Reply550, c.reply550);
    EXPECT_EQ(s.Reply530Count, c.reply530_after);
    EXPECT_EQ(s.CurrentState.LoggedIn, c.logged_in);
    // The log is left at its end after a read-back: a later line follows the reply.
    vanto::LogWrite(s, "next\r\n");
    EXPECT_EQ(w.Log(), head + c.reply + "next\r\n");
  }
}

TEST(ReplyCheck, ReadBackEdges) {
  {  // no log file: the code itself is the message
    Wire w;
    w.s().CurrentCommand.Id = vanto::kCmdRETR;
    w.s().LogFile.Close();
    w.Feed("550 No such file\r\n");
    EXPECT_FALSE(vanto::CheckFor(w.s(), "226 ", w.s().ControlBytes));
    // With the log closed there is nothing to read back, so the code text itself becomes the
    // message.
    EXPECT_EQ(w.s().ErrorText, "550 ");
  }
  {  // no line feed before the last line in the log: the text from the second byte read
    Wire w;
    w.s().CurrentCommand.Id = vanto::kCmdRETR;
    w.Feed("550 No such file\r\n");
    EXPECT_FALSE(vanto::CheckFor(w.s(), "226 ", w.s().ControlBytes));
    EXPECT_EQ(w.s().ErrorText, "50 No such file\r\n");
  }
  {  // under DebugEx the last log line is the check's own trace
    Wire w;
    w.s().CurrentCommand.Id = vanto::kCmdRETR;
    w.s().DebugEx = 1;
    vanto::LogWrite(w.s(), "head\r\n");
    w.Feed("550 No such file\r\n");
    EXPECT_FALSE(vanto::CheckFor(w.s(), "226 ", w.s().ControlBytes));
    // The read-back finds the check's own trace line, because it was logged after the reply; the
    // code buffer is cleared afterwards.
    EXPECT_EQ(w.s().ErrorText, "beginning of CheckFor()\r\n");
    EXPECT_TRUE(w.Log().ends_with("buffer2=550 \r\nbeginning of CheckFor()\r\nend of CheckFor() FALSE\r\n"));
    EXPECT_EQ(w.s().ControlBuffer[0], '\0');
  }
  {  // an empty code: FALSE, no message, no read-back
    Wire w;
    w.s().CurrentCommand.Id = vanto::kCmdRETR;
    w.s().DebugEx = 1;
    // A length of 0 makes the check fail at once, and under DebugEx only its trace lines reach the
    // error log.
    EXPECT_FALSE(vanto::CheckFor(w.s(), "226 ", 0));
    EXPECT_EQ(w.s().ErrorText, "");
    EXPECT_EQ(ReadAll(w.s().ErrorLogPath),
              "buffer2=\r\nbeginning of CheckFor()\r\nend of CheckFor() FALSE\r\n");
  }
}

}  // namespace
