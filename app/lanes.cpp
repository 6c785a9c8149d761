#include "app/lanes.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/explain.h"
#include "app/retry.h"
#include "app/startup.h"
#include "core/log.h"
#include "platform/text.h"
#include "script/command_table.h"
#include "script/parser.h"

namespace vanto {
namespace {

// Each connection's timers have a range of their own in the loop.
constexpr int kLaneTimerStride = 100;

bool AnyBusy(const Session& lead) {
  return std::any_of(lead.Lanes.begin(), lead.Lanes.end(),
                     [](const auto& l) { return l->Lane.Busy; });
}

// The first connection waits for the others: once none runs a file, its
// next step (or the run's end) comes.
void WakeLead(Session& lead) {
  if (!lead.WaitingForLanes || AnyBusy(lead)) return;
  lead.WaitingForLanes = false;
  PostRun(lead, lead.EndPending ? CANCELMSG : PROCESSCOMMAND);
}

// The connection stops: its sockets close, a cut download is left as the
// run end leaves one, and nothing more reaches its steps. The record stays
// until the run's end, as messages for it may still be queued.
void Shut(Session& lane) {
  for (int t : {kWaitTimer, kTimeoutTimer, kRetryTimer}) KillRunTimer(lane, t);
  DropConnection(lane);
  lane.Lane.Lines.clear();
  lane.Lane.Ready = false;
  lane.Lane.Busy = false;
  lane.Lane.Gone = true;
  lane.Retry.Waiting = false;
  lane.Retry.Replay.clear();
  lane.PanelAlive = false;
  lane.DataBuffer = std::vector<char>();
  lane.Store.Block = std::vector<char>();
}

std::unique_ptr<Session> NewLane(Session& lead, int k) {
  auto made = std::make_unique<Session>();
  Session& lane = *made;
  InitSession(lane);
  CopyRunSettings(lead, lane);
  lane.Lane.Lead = &lead;
  lane.Lane.Number = k;
  lane.TimerBase = k * kLaneTimerStride;
  lane.Dispatch = lead.Dispatch;
  lane.Lane.SetUp = lead.Retry.Setup;
  lane.Retry.Replay = lead.Retry.Setup;
  lane.Lane.Busy = true;  // its set-up runs
  lane.PanelAlive = true;
  lane.CommandBusy = 1;
  lane.CommandCount = 1;
  lane.IdleSeconds = 0;
  SetRunTimer(lane, kTimeoutTimer, kTimeoutTickMs);
  PostRun(lane, PROCESSCOMMAND);
  return made;
}

// The next file's lines for an idle connection. While the first connection
// lists the names, the lines are still being written: they are taken only
// between its steps then.
bool TakeFile(Session& lane, bool lead_between_steps) {
  Session& lead = *lane.Lane.Lead;
  if (lead.Failed == 1 || lead.EndPending || !lead.LaneFailureText.empty() || lead.Retry.Waiting)
    return false;
  if (!lead_between_steps && lead.CurrentCommand.Id == kCmdNLST) return false;
  std::vector<std::string> lines = TakeFileLines(lead);
  if (lines.empty()) return false;
  // The mode and the command's bookkeeping are the first connection's now.
  lane.PASVMode = lead.PASVMode;
  lane.EPSVMode = lead.EPSVMode;
  lane.MultiCommand = lead.MultiCommand;
  lane.SavedCommandCount = lead.SavedCommandCount;
  lane.Lane.FileLines = std::move(lines);
  lane.Lane.Lines.assign(lane.Lane.FileLines.begin(), lane.Lane.FileLines.end());
  lane.Lane.Busy = true;
  lane.IdleSeconds = 0;
  return true;
}

// The transfer (or delete) line of a connection's current file, as the
// log names the file.
std::string FileOf(const Session& lane) {
  for (const std::string& line : lane.Lane.FileLines) {
    if (line.empty() || line[0] == 'P') continue;
    return line.substr(0, line.find_last_not_of(' ') + 1);
  }
  return {};
}

}  // namespace

void OpenLanes(Session& lead) {
  if (lead.Parallel <= 1 || lead.Lane.Lead != nullptr || lead.TempScriptActive != 1 ||
      lead.Retry.Setup.empty())
    return;
  std::set<int> open;
  for (const auto& l : lead.Lanes)
    if (!l->Lane.Gone) open.insert(l->Lane.Number);
  for (int k = 2; k <= kMaxParallel && static_cast<int>(open.size()) < lead.Parallel - 1; ++k) {
    if (open.count(k) != 0) continue;
    lead.Lanes.push_back(NewLane(lead, k));
    open.insert(k);
  }
}

bool HoldForLanes(Session& lead) {
  if (lead.Lanes.empty()) return false;
  bool busy = AnyBusy(lead);
  // Between multi-file commands: connections set up for another server,
  // login or folder than the first one's now are closed.
  if (!busy && lead.TempScriptActive == 0) {
    for (auto& l : lead.Lanes)
      if (!l->Lane.Gone && l->Lane.SetUp != lead.Retry.Setup) Shut(*l);
  }
  if (!lead.LaneFailureText.empty()) {
    // The first connection finishes the file it has begun, as the others do.
    if (!lead.Lane.Lines.empty()) return false;
    if (busy) {
      lead.WaitingForLanes = true;
      return true;
    }
    // Every connection has finished its file: the run ends with the failure.
    lead.ErrorText = std::exchange(lead.LaneFailureText, {});
    lead.Failure = lead.LaneFailure;
    lead.Failed = 1;
    LogError2(lead, lead.ErrorText);
    PostRun(lead, CANCELMSG);
    return true;
  }
  for (auto& l : lead.Lanes) {
    Session& lane = *l;
    if (!lane.Lane.Gone && lane.Lane.Ready && !lane.Lane.Busy && TakeFile(lane, true))
      PostRun(lane, PROCESSCOMMAND);
  }
  busy = AnyBusy(lead);
  if (busy && lead.Lane.Lines.empty() && NoFileLinesLeft(lead)) {
    lead.WaitingForLanes = true;
    return true;
  }
  return false;
}

bool HoldEndForLanes(Session& lead) {
  if (lead.Lanes.empty()) return false;
  if (lead.Aborted == 1 || lead.RunLimitReached || !AnyBusy(lead)) {
    CloseLanes(lead);
    return false;
  }
  lead.EndPending = true;
  lead.WaitingForLanes = true;
  return true;
}

bool LaneHasStep(Session& lane) {
  if (lane.Lane.Gone) return false;
  if (!lane.Retry.Replay.empty() || !lane.Lane.Lines.empty()) return true;
  lane.Lane.Ready = true;  // set up, or its file done
  if (TakeFile(lane, false)) return true;
  lane.Lane.Busy = false;
  WakeLead(*lane.Lane.Lead);
  return false;
}

void LaneFailed(Session& lane) {
  Session& lead = *lane.Lane.Lead;
  const std::string reason = FirstLine(lane.ErrorText);
  if (!lane.Lane.Ready) {
    lead.Parallel = std::max(1, lead.Parallel - 1);
    LogWrite(lane, Format("*** This connection could not be set up (%s); the run goes on with %d "
                          "connection%s\r\n",
                          reason.c_str(), lead.Parallel, lead.Parallel == 1 ? "" : "s"));
  } else {
    LogWrite(lane, "*** " + MakeVisible(FileOf(lane), Visible::kField) + ": " + reason +
                       "; the run ends Failure once the other connections have finished their "
                       "files\r\n");
    if (lead.LaneFailureText.empty()) {
      lead.LaneFailureText = lane.ErrorText;
      lead.LaneFailure = lane.Failure;
    }
  }
  Shut(lane);
  WakeLead(lead);
}

void CloseLanes(Session& lead) {
  for (auto& l : lead.Lanes)
    if (!l->Lane.Gone) Shut(*l);
}

}  // namespace vanto
