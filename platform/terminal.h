// The terminal: a status panel in place of the status dialog, message boxes
// on stderr, and questions asked on the controlling terminal.
#pragma once

#include <string>

namespace vanto {

// Numbered fields of the status panel (the status dialog's controls).
enum PanelField : int {
  kFieldLabel = 101,      // label set by some commands ("Time Remaining", "Bytes Sent")
  kFieldBytes = 116,      // bytes moved, or the time remaining of WTIL and WFOR
  kFieldTotal = 117,      // the size of the file moved, when it is known
  kFieldPercent = 118,    // percentage
  kFieldLocal = 119,      // this machine's name or address
  kFieldRemote = 121,     // the FTP server's name
  kFieldSource = 123,     // source file of a transfer
  kFieldDest = 124,       // destination file of a transfer
  kFieldCommand = 125,    // what the current command does
  kFieldBar = 126,        // progress bar
  kFieldRate = 128,       // transfer rate
  kFieldRemaining = 130,  // time remaining of a transfer
};

// Sets the text of one field. Thread-safe. The panel is redrawn at most ten
// times a second, and only when stderr is a terminal and this process is in
// its foreground.
void PanelSetText(int field, const std::string& text);
std::string PanelGetText(int field);
// The main window's title (shown while "minimised"; kept for completeness).
void PanelSetTitle(const std::string& title);
bool PanelIsMinimised();
// Draws now if anything changed and the last draw is at least 100 ms old
// (or always with force). Called by the event loop.
void PanelRefresh(bool force = false);
// Removes the panel from the screen (run end).
void PanelClose();
// True when the panel is drawn (stderr is a terminal); false disables it.
bool PanelEnabled();
void PanelEnable(bool on);

// One line on stderr (already made visible; a line end is added). The panel
// is taken off the screen first and drawn again below it later.
void ShowLine(const std::string& line);

// A message box: caption and text on stderr; never waits.
void ShowMessage(const std::string& text, const std::string& caption);

// A Yes/No question on the controlling terminal; No without one, and No
// for a run in the background (it cannot read the terminal).
bool AskYesNo(const std::string& text, const std::string& caption);

// The password prompt on the controlling terminal, without echo. Returns
// false for a cancel (no terminal, a run in the background, end of input).
bool PromptPassword(const std::string& host, std::string& password);

// Asks for the script path on the terminal. Returns false for a cancel
// (no terminal, empty answer, end of input).
bool PromptScriptName(std::string& path);

}  // namespace vanto
