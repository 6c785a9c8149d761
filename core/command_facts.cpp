/*
 * Holds one fixed row of facts per script command, in the order the help text lists them, and
 * looks rows up by command identifier. A lazily built array maps each identifier to its row index,
 * so FactsOf answers in constant time and gives a default record for identifiers without a row.
 * NeedsMet and NeedsText turn a row's Needs level into a yes or no against the connection's
 * progress, and into a phrase naming what is missing. Rows without help text, such as PASV after
 * PORT, are covered by the help line of the row before them.
 */
#include "core/command_facts.h"

#include <array>
#include <iterator>

namespace vanto {
namespace {

// In the order --help tells them.
const CommandFacts kFacts[] = {
    {.id = kCmdCONN, .name = "CONN", .reads_control = true, .explained = true,
     .opens_connection = true, .retry = RetryRule::kAlways, .setup = SetupRule::kStarts,
     .help = "  CONN host[:port]           (OPEN)  connect; the port follows a colon\n"},
    {.id = kCmdUSER, .name = "USER", .needs = Needs::kConnection, .reads_control = true,
     .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kAdds,
     .help = "  USER name                  send the user name\n"},
    {.id = kCmdPASS, .name = "PASS", .needs = Needs::kUser, .reads_control = true,
     .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kAdds,
     .help = "  PASS [password]            send the password; without one it is asked on the\n"
        "                             terminal, else taken from ~/.netrc (or $NETRC)\n"},
    {.id = kCmdACCT, .name = "ACCT", .needs = Needs::kLogin, .reads_control = true,
     .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kAdds,
     .help = "  ACCT account               send the account\n"},
    {.id = kCmdTYPE, .name = "TYPE", .needs = Needs::kLogin, .reads_control = true,
     .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kReplacesType,
     .help = "  TYPE A|I                   (ASCII, BINARY) set the transfer type; transfers\n"
        "                             before any TYPE run in ASCII\n"},
    {.id = kCmdPORT, .name = "PORT", .needs = Needs::kLogin, .reads_control = true,
     .explained = true, .retry = RetryRule::kAlways,
     .help = "  PORT | PASV                prepare an active or passive data connection\n"},
    {.id = kCmdPASV, .name = "PASV", .needs = Needs::kLogin, .reads_control = true,
     .explained = true, .retry = RetryRule::kAlways},
    {.id = kCmdRETR, .name = "RETR", .needs = Needs::kLogin, .reads_control = true,
     .needs_data = true, .waits_for_end = true, .moves_files = true, .local_path = true,
     .explained = true, .retry = RetryRule::kAlways,
     .help = "  RETR remote local          (GET) retrieve a file\n"},
    {.id = kCmdSTOR, .name = "STOR", .needs = Needs::kLogin, .reads_control = true,
     .needs_data = true, .waits_for_end = true, .moves_files = true, .local_path = true,
     .explained = true, .retry = RetryRule::kUnlessAppendOrUnique,
     .help = "  STOR remote local          (PUT; STOU unique, APPE/APPEND append) store a file\n"},
    {.id = kCmdLIST, .name = "LIST", .needs = Needs::kLogin, .reads_control = true,
     .needs_data = true, .waits_for_end = true, .local_path = true, .explained = true,
     .retry = RetryRule::kAlways,
     .help = "  LIST remote local          (DIR) remote listing into a local file\n"},
    {.id = kCmdNLST, .name = "NLST", .needs = Needs::kLogin, .reads_control = true,
     .needs_data = true, .waits_for_end = true, .local_path = true, .explained = true,
     .retry = RetryRule::kAlways,
     .help = "  NLST [dir/]pattern         (LS) list and match remote names (nothing kept)\n"},
    {.id = kCmdMGET, .name = "MGET", .needs = Needs::kLogin, .reads_control = true,
     .needs_data = true, .moves_files = true, .local_path = true, .explained = true,
     .retry = RetryRule::kAlways,
     .help = "  MGET pattern local-dir     (MGTC skips existing local files) get many files\n"},
    {.id = kCmdMPUT, .name = "MPUT", .needs = Needs::kLogin, .reads_control = true,
     .needs_data = true, .moves_files = true, .local_path = true, .explained = true,
     .retry = RetryRule::kAlways,
     .help = "  MPUT local-pattern         put many files\n"},
    {.id = kCmdDELR, .name = "DELR", .needs = Needs::kLogin, .reads_control = true,
     .needs_data = true, .explained = true, .retry = RetryRule::kAlways,
     .help = "  DELR remote-pattern        (DELETE) delete remote files\n"},
    {.id = kCmdDELL, .name = "DELL", .local_path = true, .explained = true,
     .help = "  DELL local-pattern         delete local files\n"},
    {.id = kCmdCHWD, .name = "CHWD", .needs = Needs::kLogin, .reads_control = true,
     .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kAdds,
     .help = "  CHWD dir                   (CD) change the remote directory\n"},
    {.id = kCmdMDIR, .name = "MDIR", .needs = Needs::kLogin, .reads_control = true,
     .explained = true, .retry = RetryRule::kAlways,
     .help = "  MDIR dir | RDIR dir        (MKDIR, RMDIR) make or remove a remote directory\n"},
    {.id = kCmdRDIR, .name = "RDIR", .needs = Needs::kLogin, .reads_control = true,
     .explained = true, .retry = RetryRule::kAlways},
    {.id = kCmdSMNT, .name = "SMNT", .needs = Needs::kLogin, .reads_control = true,
     .explained = true, .retry = RetryRule::kAlways,
     .help = "  SMNT path                  structure mount\n"},
    {.id = kCmdUDEF, .name = "UDEF", .needs = Needs::kLogin, .reads_control = true,
     .explained = true, .retry = RetryRule::kAlways,
     .help = "  UDEF request code          send request; succeed on the 3-digit reply code\n"},
    {.id = kCmdQUIT, .name = "QUIT", .needs = Needs::kConnection, .reads_control = true,
     .explained = true, .setup = SetupRule::kEnds,
     .help = "  QUIT                       (CLOSE) log out and disconnect\n"},
    {.id = kCmdEXEC, .name = "EXEC", .explained = true,
     .help = "  EXEC [switch] command      start a program (not waited for)\n"},
    {.id = kCmdWFOR, .name = "WFOR",
     .help = "  WFOR M:S | WTIL H:M        wait for a time span, or until a clock time\n"},
    {.id = kCmdWTIL, .name = "WTIL"},
    {.id = kCmdDIAL, .name = "DIAL", .explained = true,
     .help = "  DIAL entry[,user,password] | DIAL entry -hangup\n"
        "                             bring a NetworkManager connection up or down\n"},
    {.id = kCmdWGET, .name = "WGET", .local_path = true, .explained = true,
     .help = "  WGET url local [-SUB]      fetch a web page (and what it references)\n"},
    {.id = kCmdKILL, .name = "KILL",
     .help = "  KILL, GOTO, NONE           end a generated list; ignored; end the script\n"},
    {.id = kCmdGOTO, .name = "GOTO"},
    {.id = kCmdNONE, .name = "NONE"},
};

// FactsOf returns this for any identifier without a row, so callers always get a reference to a
// record; its fields keep the struct's defaults.
const CommandFacts kUnknownFacts{};

// The row of each identifier in kFacts, -1 for none.
constexpr int kMaxId = 32;
// Built on the first call and kept for the process; a function-local static is initialised once
// even when several threads make that first call together. Each table id must lie in 0 to kMaxId-1
// for the index write below to stay inside the array.
const std::array<int, kMaxId>& RowById() {
  static const std::array<int, kMaxId> rows = [] {
    std::array<int, kMaxId> a;
    // -1 marks identifiers with no row, which FactsRow passes through and FactsOf maps to
    // kUnknownFacts.
    a.fill(-1);
    // Should two rows carry the same id, the later row's index overwrites the earlier one, so
    // lookups find the last. For example, TYPE at row 4 makes the kCmdTYPE slot 4.
    for (size_t i = 0; i < std::size(kFacts); ++i)
      a[static_cast<size_t>(kFacts[i].id)] = static_cast<int>(i);
    return a;
  }();
  return rows;
}

}  // namespace

// The range check comes first, so a negative or too large id, such as 40, gives -1 rather than
// reading past the array.
int FactsRow(int id) {
  if (id < 0 || id >= kMaxId) return -1;
  return RowById()[static_cast<size_t>(id)];
}

// An id of 40 makes FactsRow give -1 and so the shared unknown record, which callers can read
// without a null check.
const CommandFacts& FactsOf(int id) {
  const int row = FactsRow(id);
  return row < 0 ? kUnknownFacts : kFacts[static_cast<size_t>(row)];
}

// The whole table in help order, with no copy made; the span stays valid for the program's life
// because kFacts is a namespace-scope array.
std::span<const CommandFacts> AllCommandFacts() { return kFacts; }

// The levels build on each other: kLogin holds only when all three flags are true. Example:
// Needs::kUser with connected true and user_accepted false gives false, whatever logged_in is.
bool NeedsMet(Needs needs, bool connected, bool user_accepted, bool logged_in) {
  switch (needs) {
    case Needs::kNothing: return true;
    case Needs::kConnection: return connected;
    case Needs::kUser: return connected && user_accepted;
    case Needs::kLogin: return connected && user_accepted && logged_in;
  }
  // Reached only for a value outside the four enumerators, which is then treated as not met.
  return false;
}

// The phrase for an unmet need. kConnection and kUser get their own text; every other value,
// kNothing and kLogin alike, gets the logged-in text.
const char* NeedsText(Needs needs) {
  switch (needs) {
    case Needs::kConnection: return "a connection (CONN before it)";
    case Needs::kUser: return "a connection and USER before it";
    default: return "a logged-in session (CONN, USER and PASS before it)";
  }
}

}  // namespace vanto
