#include "app/retry.h"

#include "core/log.h"
#include "ftp/connect.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/text.h"
#include "script/command_table.h"
#include "script/parser.h"
#include "transfer/progress.h"

namespace vanto {
namespace {

// The steps that may run again on a new connection. Appending (APPE) and
// unique stores (STOU) would leave a second copy; local steps and the
// multi-file commands' generated steps are not retried.
bool Retriable(Session& s) {
  switch (Command(s.CurrentCommand.Id).retry) {
    case RetryRule::kAlways:
      return true;
    case RetryRule::kUnlessAppendOrUnique: {
      const std::string line = PeekScriptLine(s, s.Retry.LineStart);
      const CommandWord* w = FindCommandWord(std::string_view(line).substr(0, line.find(' ')));
      return w == nullptr || (w->effect != WordEffect::kAppend && w->effect != WordEffect::kUnique);
    }
    case RetryRule::kNever:
      return false;
  }
  return false;
}

// Why the step failed, when the reason may pass: the connection lost or
// refused, a host not found, or a reply that says "try again later".
// Empty for a failure that a retry would only repeat.
std::string PassingReason(Session& s) {
  const std::string& e = s.ErrorText;
  const FailureRec& f = FailureOf(s, e);
  switch (f.kind) {
    case FailKind::kSocketEvent:
      // A data connection cut in the middle of a transfer: the server has
      // lost it too (and says 426 after it).
      if (f.role == SocketRole::kData &&
          (f.socket_error == WSAECONNRESET || f.socket_error == WSAECONNABORTED))
        return "the data connection was lost (" + FirstLine(e) + ")";
      return f.role == SocketRole::kControl ? FirstLine(e) : std::string();
    case FailKind::kLookup:
      return FirstLine(e);
    case FailKind::kSocketCall:
      return Command(s.CurrentCommand.Id).opens_connection ? FirstLine(e) : std::string();
    case FailKind::kControlLost:
      return f.tls ? std::string() : "the control connection was lost";
    case FailKind::kReply:
      for (const char* passing : {"421 ", "425 ", "426 ", "450 ", "451 "})
        if (f.reply == passing) return "the reply " + FirstLine(e);
      return {};
    default:
      return {};
  }
}

}  // namespace

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  return MakeVisible(line, Visible::kField);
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
  s.RestStep.Set(RetrRestStep::Idle);
  s.Store.RenameStep.Set(StoreRenameStep::Idle);
  s.Store.ResumeStep.Set(StoreResumeStep::Idle);
  s.Store.TempName.clear();
  s.Reader.BytesWaiting = 0;
  s.Reader.Finder.Reset();
  s.Reader.PassiveProblem.clear();
  s.ControlReadPending = 0;
  s.ErrorText.clear();
}

void NoteStepDone(Session& s) {
  if (!s.Retry.ScriptStep) return;  // a multi-file command's own steps
  std::vector<CurrentCommandRec>& setup = s.Retry.Setup;
  const CurrentCommandRec& step = s.CurrentCommand;
  switch (Command(step.Id).setup) {
    case SetupRule::kStarts:
      setup.assign(1, step);
      break;
    case SetupRule::kAdds:
      setup.push_back(step);
      break;
    case SetupRule::kReplacesType:
      std::erase_if(setup, [](const CurrentCommandRec& r) { return r.Id == kCmdTYPE; });
      setup.push_back(step);
      break;
    case SetupRule::kEnds:
      setup.clear();
      break;
    case SetupRule::kNone:
      break;
  }
}

bool RetryFailedStep(Session& s) {
  RetryRec& r = s.Retry;
  if (r.Used >= r.Limit || s.Failed == 1 || s.Aborted == 1) return false;
  // An extra connection that could not be set up is given up, not retried.
  if (s.Lane.Lead != nullptr && !s.Lane.Ready) return false;
  if (!Retriable(s)) return false;
  const std::string reason = PassingReason(s);
  if (reason.empty()) return false;
  ++r.Used;
  int wait = r.WaitSeconds < 0 ? 0 : r.WaitSeconds;
  for (int i = 1; i < r.Used && wait > 0 && wait < 300; ++i) wait *= 2;
  if (wait > 300) wait = 300;
  LogWrite(s, Format("*** Retry %d of %d in %d s: %s\r\n", r.Used, r.Limit, wait, reason.c_str()));
  DropConnection(s);
  // An extra connection runs its own file again, from its first line.
  if (s.Lane.Lead != nullptr) {
    s.Lane.Lines.assign(s.Lane.FileLines.begin(), s.Lane.FileLines.end());
  } else if (!r.ScriptStep) {
    // A step that a multi-file command generated: the whole command runs
    // again (its name list afresh; MGTC skips what has already come).
    s.TempScriptFile.Close();
    RemoveFile(s.TempScriptPath);
    s.Lane.Lines.clear();  // and the rest of the file it had taken
    s.LaterFailure.clear();  // what the command left out is tried again
  }
  if (s.Lane.Lead == nullptr) s.SavedCommandCount = 0;
  // The new connection is set up as the old one was, unless the step that
  // failed was the connect itself; then the failed line runs again.
  r.Replay.clear();
  if (!Command(s.CurrentCommand.Id).opens_connection) r.Replay = r.Setup;
  s.ScriptPos = r.LineStart;
  s.CommandBusy = 1;
  r.Waiting = true;
  s.IdleSeconds = 0;
  SetRunTimer(s, kRetryTimer, wait > 0 ? wait * 1000 : 1);
  return true;
}

void RetryPauseOver(Session& s) {
  KillRunTimer(s, kRetryTimer);
  if (!s.Retry.Waiting) return;
  s.Retry.Waiting = false;
  s.IdleSeconds = 0;
  PostRun(s, PROCESSCOMMAND);
}

}  // namespace vanto
