// The remote access service on Linux: a phone-book entry is a NetworkManager
// connection profile, driven through nmcli started as a child process (never
// through a shell). Every call is bounded: nmcli gets its own --wait, and a
// child that overruns it is killed; its output is read up to a bound.
#pragma once

#include <string>
#include <vector>

namespace vanto::ras {

// The result of one call. On failure, `message` is nmcli's own text (or
// ours when nmcli could not be run or did not answer); it may be empty.
struct Outcome {
  bool ok = false;
  std::string message;
};

class Service {
 public:
  // Finds nmcli on PATH. False when it is missing or cannot be run: the
  // service cannot be used.
  bool Load();
  // How long nmcli may wait for NetworkManager (seconds, at least 1).
  void SetWaitSeconds(int seconds);
  int WaitSeconds() const { return wait_seconds_; }

  // The names of the active connections, in nmcli's order.
  Outcome ListActive(std::vector<std::string>& names) const;
  // Brings the entry up. A user name or password goes to nmcli in a
  // passwd-file of mode 0600 that is removed afterwards, never in an argument.
  Outcome Dial(const std::string& entry, const std::string& user,
               const std::string& password) const;
  // Brings the entry down.
  Outcome HangUp(const std::string& entry) const;

 private:
  Outcome Run(const std::vector<std::string>& words, std::string* out) const;

  std::string program_;
  int wait_seconds_ = 90;
};

// The lines of `nmcli --terse --fields NAME connection show --active`, with
// nmcli's escapes ("\:" and "\\") undone; empty lines are left out.
std::vector<std::string> ParseTerseNames(const std::string& output);

// The passwd-file given to nmcli for a dial: the user name and password as
// the properties of the dial-up connection types (mobile broadband, PPPoE)
// and of a VPN. Empty values are left out.
std::string PasswdFileText(const std::string& user, const std::string& password);

}  // namespace vanto::ras
