#include "app/retry.h"

#include "app/log.h"
#include "ftp/connect.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/text.h"
#include "script/parser.h"
#include "transfer/progress.h"

namespace vanto {
namespace {

// The steps that may run again on a new connection. Appending (APPE) and
// unique stores (STOU) would leave a second copy; local steps and the
// multi-file commands' generated steps are not retried.
bool Retriable(Session& s) {
  switch (s.CurrentCommand.Id) {
    case kCmdCONN: case kCmdUSER: case kCmdPASS: case kCmdACCT: case kCmdCHWD: case kCmdMDIR:
    case kCmdRDIR: case kCmdTYPE: case kCmdSMNT: case kCmdPASV: case kCmdPORT: case kCmdRETR:
    case kCmdLIST: case kCmdNLST: case kCmdUDEF: case kCmdDELR: case kCmdMGET: case kCmdMPUT:
      return true;
    case kCmdSTOR: {
      std::string line = PeekScriptLine(s, s.Retry.LineStart);
      std::string word = line.substr(0, line.find(' '));
      for (char& c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      return word != "APPE" && word != "APPEND" && word != "STOU";
    }
    default:
      return false;
  }
}

// The first line of a text, without its line end.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  return MakeVisible(line, Visible::kField);
}

// Why the step failed, when the reason may pass: the connection lost or
// refused, a host not found, or a reply that says "try again later".
// Empty for a failure that a retry would only repeat.
std::string PassingReason(Session& s, const char* socket_text, int socket_error) {
  if (socket_text != nullptr) {
    const std::string text = Format(socket_text, socket_error);
    const bool control = text.find("Control Socket") != std::string::npos ||
                         text.find("Unable to connect") != std::string::npos;
    // A data connection cut in the middle of a transfer: the server has
    // lost it too (and says 426 after it).
    const bool data_lost = text.find("Data Socket") != std::string::npos &&
                           (socket_error == WSAECONNRESET || socket_error == WSAECONNABORTED);
    if (data_lost) return "the data connection was lost (" + FirstLine(text) + ")";
    return control ? FirstLine(text) : std::string();
  }
  const std::string& e = s.ErrorText;
  if (e.rfind("Error receiving data in FillControlBuffer()", 0) == 0 &&
      s.Socket.Control.StreamProblem().empty())
    return "the control connection was lost";
  if (s.CurrentCommand.Id == kCmdCONN &&
      (e.rfind("Winsock Error", 0) == 0 || e.rfind("Unable to connect", 0) == 0))
    return FirstLine(e);
  const std::string& code = s.Reader.LastCode;
  for (const char* passing : {"421 ", "425 ", "426 ", "450 ", "451 "}) {
    if (code == passing && e.compare(0, 3, code, 0, 3) == 0) return "the reply " + FirstLine(e);
  }
  return {};
}

// Everything of the lost connection goes; what the session knows of the
// script (the mode, the type wanted, the settings) stays.
void DropConnection(Session& s) {
  if (s.LookupHandle != 0) CancelHostLookup(s);
  s.LocalFile.Close();
  DiscardDownload(s);
  s.DataPhase.ListingFile.Close();
  ResetConnection(s);  // the sockets, the protocol state, TLS, ASCII type
  s.DataAccepted = 0;
  s.Reply550 = 0;
  s.Reply530Count = 0;
  s.RestStep = 0;
  s.Store.RenameStep = 0;
  s.Store.ResumeStep = 0;
  s.Store.TempName.clear();
  s.Reader.BytesWaiting = 0;
  s.Reader.Finder.Reset();
  s.Reader.PassiveProblem.clear();
  s.ControlReadPending = 0;
  s.ErrorText.clear();
}

}  // namespace

void NoteStepDone(Session& s) {
  if (!s.Retry.ScriptStep) return;  // a multi-file command's own steps
  std::vector<CurrentCommandRec>& setup = s.Retry.Setup;
  const CurrentCommandRec& step = s.CurrentCommand;
  switch (step.Id) {
    case kCmdCONN:
      setup.assign(1, step);
      break;
    case kCmdUSER: case kCmdPASS: case kCmdACCT: case kCmdCHWD:
      setup.push_back(step);
      break;
    case kCmdTYPE:
      std::erase_if(setup, [](const CurrentCommandRec& r) { return r.Id == kCmdTYPE; });
      setup.push_back(step);
      break;
    case kCmdQUIT:
      setup.clear();
      break;
    default:
      break;
  }
}

bool RetryFailedStep(Session& s, const char* socket_text, int socket_error) {
  RetryRec& r = s.Retry;
  if (r.Used >= r.Limit || s.Failed == 1 || s.Aborted == 1) return false;
  if (!Retriable(s)) return false;
  const std::string reason = PassingReason(s, socket_text, socket_error);
  if (reason.empty()) return false;
  ++r.Used;
  int wait = r.WaitSeconds < 0 ? 0 : r.WaitSeconds;
  for (int i = 1; i < r.Used && wait > 0 && wait < 300; ++i) wait *= 2;
  if (wait > 300) wait = 300;
  LogWrite(s, Format("*** Retry %d of %d in %d s: %s\r\n", r.Used, r.Limit, wait, reason.c_str()));
  DropConnection(s);
  // A step that a multi-file command generated: the whole command runs
  // again (its name list afresh; MGTC skips what has already come).
  if (!r.ScriptStep) {
    s.TempScriptFile.Close();
    RemoveFile(s.TempScriptPath);
    s.LaterFailure.clear();  // what the command left out is tried again
  }
  s.SavedCommandCount = 0;
  // The new connection is set up as the old one was, unless the step that
  // failed was the connect itself; then the failed line runs again.
  r.Replay.clear();
  if (s.CurrentCommand.Id != kCmdCONN) r.Replay = r.Setup;
  s.ScriptPos = r.LineStart;
  s.CommandBusy = 1;
  r.Waiting = true;
  s.IdleSeconds = 0;
  Loop().SetTimer(kRetryTimer, wait > 0 ? wait * 1000 : 1);
  return true;
}

void RetryPauseOver(Session& s) {
  Loop().KillTimer(kRetryTimer);
  if (!s.Retry.Waiting) return;
  s.Retry.Waiting = false;
  s.IdleSeconds = 0;
  Loop().Post(PROCESSCOMMAND);
}

bool NextReplayedStep(Session& s) {
  std::vector<CurrentCommandRec>& replay = s.Retry.Replay;
  if (replay.empty()) return false;
  s.CurrentCommand = replay.front();
  replay.erase(replay.begin());
  --s.CommandCount;  // the sequencer adds it back: a replayed step does not count
  return true;
}

}  // namespace vanto
