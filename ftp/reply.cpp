// The reply reader and the reply check of the control connection.
//
// The reader does one receive per call, logs it, and hands its bytes to the
// session's code finder (parse/reply_parse.h), which looks only for the code
// of a final reply line ("226 ") with a 4-byte carry-over between calls.
#include "ftp/reply.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "parse/reply_parse.h"
#include "core/command_facts.h"
#include "core/outcome.h"
#include "platform/terminal.h"

namespace vanto {

namespace {

// The most a reply may take before a command has the answer it waits for:
// a server that never ends its reply must not keep the run alive for ever.
constexpr uint64_t kMaxReplyBytes = uint64_t{1} << 20;

// How much of the log file's end the check reads back to find the last line.
constexpr int64_t kReadBackWindow = 4096;

// Commands whose 1xx replies are passed over: they wait for the end of a
// transfer (STOR also stands for APPE and STOU).
bool SkipsPreliminary(int id) { return FactsOf(id).waits_for_end; }

// The last line of the log file, line end included, or false when the log
// cannot be read back. Leaves the log positioned at its end.
bool LastLogLine(Session& s, std::string& line) {
  File& log = LeadOf(s).LogFile;
  if (!log.valid()) return false;
  if (log.Seek(-kReadBackWindow, SEEK_END) < 0 && log.Seek(0, SEEK_SET) < 0) {
    log.Seek(0, SEEK_END);
    return false;
  }
  std::string buf(static_cast<size_t>(kReadBackWindow), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    int64_t r = log.Read(buf.data() + got, buf.size() - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  log.Seek(0, SEEK_END);
  if (got < 2) return false;
  // Backwards from the next-to-last byte: the last byte is the line's own end.
  size_t i = got - 2;
  while (i > 0 && buf[i] != '\n') --i;
  line.assign(buf, i + 1, got - (i + 1));
  // An extra connection's line without the number it was logged with.
  const std::string tag = LaneTag(s);
  if (!tag.empty() && line.starts_with(tag)) line.erase(0, tag.size());
  return true;
}

}  // namespace

bool LastReplyLine(Session& s, std::string& line) { return LastLogLine(s, line); }

int FillControlBuffer(Session& s) {
  s.IdleSeconds = 0;
  int64_t got = s.Socket.Control.Recv(s.ControlBuffer, kControlBlock);
  s.ControlBytes = static_cast<int>(got);
  // An encrypted connection may be readable with no reply byte yet (a part
  // of a record, a session ticket): nothing has arrived.
  if (got == SOCKET_ERROR && s.Socket.Control.LastError() == WSAEWOULDBLOCK && s.Socket.Control.Encrypted())
    return 2;
  if (got == SOCKET_ERROR || got <= 0) {
    std::string problem = s.Socket.Control.StreamProblem();
    Fail(s, FailKind::kControlLost,
         "Error receiving data in FillControlBuffer()" + (problem.empty() ? "" : ": " + problem + "\r\n"));
    s.Failure.role = SocketRole::kControl;
    s.Failure.tls = !problem.empty();
    return 0;
  }
  const size_t n = static_cast<size_t>(got);
  const char* buf = s.ControlBuffer;
  LogWrite(s, std::string_view(buf, n));

  ReplyReaderState& r = s.Reader;
  r.LastChunk.assign(buf, n);
  r.BytesWaiting += n;
  if (r.BytesWaiting > kMaxReplyBytes) {
    return Fail(s, FailKind::kOther,
                Format("Reply from the server too long: more than %" PRIu64
                       " bytes without the reply the command waits for\r\n",
                       kMaxReplyBytes));
  }

  const bool passive = s.CurrentCommand.Id == kCmdPASV;
  const ReplyCodeFinder::Mode mode{.skip_preliminary = SkipsPreliminary(s.CurrentCommand.Id),
                                   .whole_final_line = passive};
  ReplyCodeFinder::TraceFn trace;
  if (s.DebugEx == 1) trace = [&s](std::string_view text) { Trace(s, text); };
  ReplyScan scan = r.Finder.Take(std::string_view(buf, n), mode, trace);
  if (scan.line_complete) {
    // The final line of a reply to PASV is complete: its address is read.
    PassiveReply found = PassiveFromLine(scan.line, r.Extended);
    if (found.has_address) {
      s.PassiveAddress.addr = found.addr;
      s.PassiveAddress.port = found.port;
    }
    r.PassiveProblem = std::move(found.problem);
  }
  const std::string& code = scan.code;

  if (s.CurrentCommand.Id == kCmdRETR && s.ExpectedSize == 0) {
    const std::optional<uint64_t> size = ExtractAnnouncedSize(std::string_view(buf, n));
    if (size) s.ExpectedSize = *size;
  }

  Trace(s, "string=" + code + "\r\n");
  s.ControlBytes = 4;
  code.copy(s.ControlBuffer, code.size());
  s.ControlBuffer[code.size()] = '\0';
  return 1;
}

namespace {

bool Judge(Session& s, const char* expected, int length) {
  if (length >= 0 && static_cast<size_t>(length) <= kControlBlock) s.ControlBuffer[length] = '\0';
  s.ControlBuffer[kControlBlock] = '\0';
  s.IdleSeconds = 0;
  const std::string received(s.ControlBuffer);
  s.Reader.LastCode = received;
  const std::string want(expected ? expected : "");
  const int id = s.CurrentCommand.Id;

  Trace(s, "buffer2=" + received + "\r\n");
  Trace(s, "beginning of CheckFor()\r\n");

  bool result = false;
  bool refused_or_tolerated = false;
  bool refused = false;
  if (!received.empty() && (received[0] == '4' || received[0] == '5') && received.size() >= 4 &&
      received[3] == ' ') {
    refused_or_tolerated = true;
    // A 550 inside a generated script skips the file: a retrieve's, or the
    // store request of a multiple put (which goes on with its other files
    // and then ends the run with Failure). The store's own SIZE, REST and
    // rename requests are not skipped, nor is the delete that
    // "DeleteAfterGet" sends after a retrieve: a refusal there fails.
    const bool store_step = id == kCmdSTOR && (s.Store.ResumeStep != StoreResumeStep::Idle ||
                                               s.Store.RenameStep != StoreRenameStep::Idle);
    const bool after_get = DeletingAfterGet(s);
    if (received == "550 " && s.SavedCommandCount != 0 && !store_step && !after_get) {
      if (s.DeleteOverRide550 == 0 && id == kCmdDELR) {
        ShowMessage(
            "You have received a 550 error during a remote delete.\r\n"
            "This error can be avoided, please see the documentation.\r\n",
            "VANTO");
        Fail(s, FailKind::kReply, "550 error during a remote delete");
        s.Failure.reply = received;
        return false;
      }
      s.Reply550 = 1;
      return true;
    }
    if (s.DELR550OverRide == 1 && id == kCmdDELR && !after_get) return true;
    if (s.DirCmdCanDoNothing == 1 && (id == kCmdMDIR || id == kCmdRDIR)) return true;
    if (id == kCmdPASS && received == "530 " && s.Reply530Count < 2) {
      ++s.Reply530Count;
      result = true;
      // Kept to name the cause when a command that needs the login comes.
      std::string line;
      if (LastLogLine(s, line)) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        s.LoginRefusal = line;
      } else {
        s.LoginRefusal = "530";
      }
    } else {
      s.ErrorText = received;
      refused = true;
    }
  }

  if (!received.empty() && !refused_or_tolerated) {
    if (want == "226 " && received == "250 ") result = true;
    if (want == "331 " && received == "230 ") {
      result = true;
      ReachLogin(s, LoginState::LoggedIn);
    }
    if (want == "200 " && received == "250 ") result = true;
    if (want == "250 " && received == "200 ") result = true;
    if (want == "230 " && received == "332 " && id == kCmdPASS) result = true;
    if (want == "250 " && received == "257 " && id == kCmdRDIR) result = true;
    if (want == received) {
      result = true;
      if (id == kCmdPASS) s.Reply530Count = 0;
    }
  }

  // A refusal is reported with the server's own reply line: the reader has
  // logged it, so it is the log file's last line.
  if (!result && !s.ErrorText.empty() && s.ErrorText.size() <= 4) {
    std::string line;
    if (LastLogLine(s, line)) s.ErrorText = line;
  }
  if (refused) {
    Fail(s, FailKind::kReply, std::move(s.ErrorText));
    s.Failure.reply = received;
  }
  Trace(s, result ? "end of CheckFor() TRUE\r\n" : "end of CheckFor() FALSE\r\n");
  s.ControlBuffer[0] = '\0';
  return result;
}

}  // namespace

bool CheckFor(Session& s, const char* expected, int length) {
  bool accepted = Judge(s, expected, length);
  // The command has its answer: the next reply is measured afresh.
  if (accepted) s.Reader.BytesWaiting = 0;
  return accepted;
}

}  // namespace vanto
