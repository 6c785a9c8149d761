#include "core/outcome.h"

#include <utility>

#include "core/steps.h"

namespace vanto {
namespace {

// A remote file's own name: what follows its last '/' (or '\'). The same
// file may be named with another directory part (relative, absolute, after
// a CHWD), so the name alone is compared.
std::string FileNameOf(const std::string& remote) {
  const size_t cut = remote.find_last_of("/\\");
  return cut == std::string::npos ? remote : remote.substr(cut + 1);
}

}  // namespace

void NoteLaterFailure(Session& lane, std::string text) {
  Session& s = LeadOf(lane);
  if (s.LaterFailure.empty()) s.LaterFailure = std::move(text);
}

int EndOfGeneratedLines(Session& s) {
  if (s.LaterFailure.empty()) return 1;
  return CommandFailed(s, std::exchange(s.LaterFailure, {}));
}

void NoteRetrieveEnd(Session& lane, const std::string& remote, bool fetched) {
  // What the connection fetched last is its own; the names skipped after a
  // 550 are the run's.
  Session& s = LeadOf(lane);
  const std::string name = FileNameOf(remote);
  auto it = s.Skipped550.find(name);
  if (fetched) {
    lane.LastFetched = remote;
    // Fetched now: that file is here. Another file of the same name (in
    // another directory) still is not.
    if (it != s.Skipped550.end() && it->second.erase(remote) == 1 && it->second.empty())
      s.Skipped550.erase(it);
    return;
  }
  lane.LastFetched.clear();
  if (it == s.Skipped550.end()) {
    if (s.Skipped550.size() >= kMaxSkippedNames) {
      s.Skipped550Overflow = true;
      return;
    }
    it = s.Skipped550.emplace(name, std::set<std::string>()).first;
  }
  // Past the bound the name stays listed for good: it is never deleted.
  if (it->second.size() < kMaxSkippedPaths) it->second.insert(remote);
}

bool DeletingAfterGet(const Session& s) {
  return s.CurrentCommand.Id == kCmdDELR && s.SavedCommandCount != 0 &&
         s.MultiCommand == kCmdMGET;
}

std::string KeptAfter550(const Session& lane, const std::string& remote) {
  const Session& s = LeadOf(lane);
  if (s.Skipped550Overflow)
    return "more names than DELR can check were skipped after a 550 in this run";
  if (s.Skipped550.count(FileNameOf(remote)) == 0) return {};
  return "a multiple get of this run skipped it after a 550 and did not fetch it";
}

}  // namespace vanto
