#include "script/command_table.h"

#include <array>

#include "platform/event_loop.h"

namespace vanto {
namespace {

// The end of the run: CANCELMSG, without finishing the command, so that no
// further step is asked for.
int ExecNONE(Session&, Phase phase, Msg, int) {
  if (phase == Phase::Start) Loop().Post(CANCELMSG);
  return 1;
}

// In the order --help tells them.
const CommandInfo kTable[] = {
    {.id = kCmdCONN, .name = "CONN", .routine = ExecCONN, .needs = Needs::kNothing,
     .reads_control = true, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kStarts,
     .help = "  CONN host[:port]           (OPEN)  connect; the port follows a colon\n"},
    {.id = kCmdUSER, .name = "USER", .routine = ExecUSER, .needs = Needs::kConnection,
     .reads_control = true, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kAdds,
     .help = "  USER name                  send the user name\n"},
    {.id = kCmdPASS, .name = "PASS", .routine = ExecPASS, .needs = Needs::kUser,
     .reads_control = true, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kAdds,
     .help = "  PASS [password]            send the password; without one it is asked on the\n"
        "                             terminal, else taken from ~/.netrc (or $NETRC)\n"},
    {.id = kCmdACCT, .name = "ACCT", .routine = ExecACCT, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kAdds,
     .help = "  ACCT account               send the account\n"},
    {.id = kCmdTYPE, .name = "TYPE", .routine = ExecTYPE, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kReplacesType,
     .help = "  TYPE A|I                   (ASCII, BINARY) set the transfer type; transfers\n"
        "                             before any TYPE run in ASCII\n"},
    {.id = kCmdPORT, .name = "PORT", .routine = ExecPORT, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kNone,
     .help = "  PORT | PASV                prepare an active or passive data connection\n"},
    {.id = kCmdPASV, .name = "PASV", .routine = ExecPASV, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kNone,
     .help = ""},
    {.id = kCmdRETR, .name = "RETR", .routine = ExecRETR, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = true, .waits_for_end = true, .moves_files = true,
     .local_path = true, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kNone,
     .help = "  RETR remote local          (GET) retrieve a file\n"},
    {.id = kCmdSTOR, .name = "STOR", .routine = ExecSTOR, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = true, .waits_for_end = true, .moves_files = true,
     .local_path = true, .explained = true, .retry = RetryRule::kUnlessAppendOrUnique, .setup = SetupRule::kNone,
     .help = "  STOR remote local          (PUT; STOU unique, APPE/APPEND append) store a file\n"},
    {.id = kCmdLIST, .name = "LIST", .routine = ExecLIST, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = true, .waits_for_end = true, .moves_files = false,
     .local_path = true, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kNone,
     .help = "  LIST remote local          (DIR) remote listing into a local file\n"},
    {.id = kCmdNLST, .name = "NLST", .routine = ExecNLST, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = true, .waits_for_end = true, .moves_files = false,
     .local_path = true, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kNone,
     .help = "  NLST [dir/]pattern         (LS) list and match remote names (nothing kept)\n"},
    {.id = kCmdMGET, .name = "MGET", .routine = ExecMGET, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = true, .waits_for_end = false, .moves_files = true,
     .local_path = true, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kNone,
     .help = "  MGET pattern local-dir     (MGTC skips existing local files) get many files\n"},
    {.id = kCmdMPUT, .name = "MPUT", .routine = ExecMPUT, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = true, .waits_for_end = false, .moves_files = true,
     .local_path = true, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kNone,
     .help = "  MPUT local-pattern         put many files\n"},
    {.id = kCmdDELR, .name = "DELR", .routine = ExecDELR, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = true, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kNone,
     .help = "  DELR remote-pattern        (DELETE) delete remote files\n"},
    {.id = kCmdDELL, .name = "DELL", .routine = ExecDELL, .needs = Needs::kNothing,
     .reads_control = false, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = true, .explained = true, .retry = RetryRule::kNever, .setup = SetupRule::kNone,
     .help = "  DELL local-pattern         delete local files\n"},
    {.id = kCmdCHWD, .name = "CHWD", .routine = ExecCHWD, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kAdds,
     .help = "  CHWD dir                   (CD) change the remote directory\n"},
    {.id = kCmdMDIR, .name = "MDIR", .routine = ExecMDIR, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kNone,
     .help = "  MDIR dir | RDIR dir        (MKDIR, RMDIR) make or remove a remote directory\n"},
    {.id = kCmdRDIR, .name = "RDIR", .routine = ExecRDIR, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kNone,
     .help = ""},
    {.id = kCmdSMNT, .name = "SMNT", .routine = ExecSMNT, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kNone,
     .help = "  SMNT path                  structure mount\n"},
    {.id = kCmdUDEF, .name = "UDEF", .routine = ExecUDEF, .needs = Needs::kLogin,
     .reads_control = true, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kAlways, .setup = SetupRule::kNone,
     .help = "  UDEF request code          send request; succeed on the 3-digit reply code\n"},
    {.id = kCmdQUIT, .name = "QUIT", .routine = ExecQUIT, .needs = Needs::kConnection,
     .reads_control = true, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kNever, .setup = SetupRule::kEnds,
     .help = "  QUIT                       (CLOSE) log out and disconnect\n"},
    {.id = kCmdEXEC, .name = "EXEC", .routine = ExecEXEC, .needs = Needs::kNothing,
     .reads_control = false, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kNever, .setup = SetupRule::kNone,
     .help = "  EXEC [switch] command      start a program (not waited for)\n"},
    {.id = kCmdWFOR, .name = "WFOR", .routine = ExecWFOR, .needs = Needs::kNothing,
     .reads_control = false, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = false, .retry = RetryRule::kNever, .setup = SetupRule::kNone,
     .help = "  WFOR M:S | WTIL H:M        wait for a time span, or until a clock time\n"},
    {.id = kCmdWTIL, .name = "WTIL", .routine = ExecWTIL, .needs = Needs::kNothing,
     .reads_control = false, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = false, .retry = RetryRule::kNever, .setup = SetupRule::kNone,
     .help = ""},
    {.id = kCmdDIAL, .name = "DIAL", .routine = ExecDIAL, .needs = Needs::kNothing,
     .reads_control = false, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = true, .retry = RetryRule::kNever, .setup = SetupRule::kNone,
     .help = "  DIAL entry[,user,password] | DIAL entry -hangup\n"
        "                             bring a NetworkManager connection up or down\n"},
    {.id = kCmdWGET, .name = "WGET", .routine = ExecWGET, .needs = Needs::kNothing,
     .reads_control = false, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = true, .explained = true, .retry = RetryRule::kNever, .setup = SetupRule::kNone,
     .help = "  WGET url local [-SUB]      fetch a web page (and what it references)\n"},
    {.id = kCmdKILL, .name = "KILL", .routine = ExecKILL, .needs = Needs::kNothing,
     .reads_control = false, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = false, .retry = RetryRule::kNever, .setup = SetupRule::kNone,
     .help = "  KILL, GOTO, NONE           end a generated list; ignored; end the script\n"},
    {.id = kCmdGOTO, .name = "GOTO", .routine = ExecGOTO, .needs = Needs::kNothing,
     .reads_control = false, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = false, .retry = RetryRule::kNever, .setup = SetupRule::kNone,
     .help = ""},
    {.id = kCmdNONE, .name = "NONE", .routine = ExecNONE, .needs = Needs::kNothing,
     .reads_control = false, .needs_data = false, .waits_for_end = false, .moves_files = false,
     .local_path = false, .explained = false, .retry = RetryRule::kNever, .setup = SetupRule::kNone,
     .help = ""},
};

constexpr std::array<CommandWord, 45> kWords = {{
    {"NONE", kCmdNONE, WordEffect::kNone},
    {"CONN", kCmdCONN, WordEffect::kNone},
    {"OPEN", kCmdCONN, WordEffect::kNone},
    {"TYPE", kCmdTYPE, WordEffect::kNone},
    {"ASCII", kCmdTYPE, WordEffect::kAscii},
    {"BINARY", kCmdTYPE, WordEffect::kBinary},
    {"PASS", kCmdPASS, WordEffect::kNone},
    {"PORT", kCmdPORT, WordEffect::kPort},
    {"USER", kCmdUSER, WordEffect::kNone},
    {"NLST", kCmdNLST, WordEffect::kNone},
    {"LS", kCmdNLST, WordEffect::kNone},
    {"QUIT", kCmdQUIT, WordEffect::kNone},
    {"CLOSE", kCmdQUIT, WordEffect::kNone},
    {"RDIR", kCmdRDIR, WordEffect::kNone},
    {"RMDIR", kCmdRDIR, WordEffect::kNone},
    {"MDIR", kCmdMDIR, WordEffect::kNone},
    {"MKDIR", kCmdMDIR, WordEffect::kNone},
    {"CHWD", kCmdCHWD, WordEffect::kNone},
    {"CD", kCmdCHWD, WordEffect::kNone},
    {"LIST", kCmdLIST, WordEffect::kNone},
    {"DIR", kCmdLIST, WordEffect::kNone},
    {"EXEC", kCmdEXEC, WordEffect::kNone},
    {"STOR", kCmdSTOR, WordEffect::kNone},
    {"PUT", kCmdSTOR, WordEffect::kNone},
    {"STOU", kCmdSTOR, WordEffect::kUnique},
    {"APPE", kCmdSTOR, WordEffect::kAppend},
    {"APPEND", kCmdSTOR, WordEffect::kAppend},
    {"RETR", kCmdRETR, WordEffect::kNone},
    {"GET", kCmdRETR, WordEffect::kNone},
    {"MPUT", kCmdMPUT, WordEffect::kNone},
    {"MGET", kCmdMGET, WordEffect::kNone},
    {"MGTC", kCmdMGET, WordEffect::kSkipExisting},
    {"KILL", kCmdKILL, WordEffect::kNone},
    {"DELL", kCmdDELL, WordEffect::kNone},
    {"DELR", kCmdDELR, WordEffect::kNone},
    {"DELETE", kCmdDELR, WordEffect::kNone},
    {"WTIL", kCmdWTIL, WordEffect::kNone},
    {"ACCT", kCmdACCT, WordEffect::kNone},
    {"SMNT", kCmdSMNT, WordEffect::kNone},
    {"UDEF", kCmdUDEF, WordEffect::kNone},
    {"WFOR", kCmdWFOR, WordEffect::kNone},
    {"DIAL", kCmdDIAL, WordEffect::kNone},
    {"GOTO", kCmdGOTO, WordEffect::kNone},
    {"PASV", kCmdPASV, WordEffect::kPasv},
    {"WGET", kCmdWGET, WordEffect::kNone},
}};

const CommandInfo kUnknown{};

// kTable by identifier.
constexpr int kMaxId = 32;
const std::array<const CommandInfo*, kMaxId>& ById() {
  static const std::array<const CommandInfo*, kMaxId> by_id = [] {
    std::array<const CommandInfo*, kMaxId> a{};
    for (const CommandInfo& c : kTable) a[static_cast<size_t>(c.id)] = &c;
    return a;
  }();
  return by_id;
}

}  // namespace

const CommandInfo& Command(int id) {
  if (id < 0 || id >= kMaxId) return kUnknown;
  const CommandInfo* c = ById()[static_cast<size_t>(id)];
  return c != nullptr ? *c : kUnknown;
}

std::span<const CommandInfo> Commands() { return kTable; }

std::span<const CommandWord> CommandWords() { return kWords; }

const CommandWord* FindCommandWord(std::string_view word) {
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  for (const CommandWord& w : kWords) {
    if (w.word.size() != word.size()) continue;
    bool same = true;
    for (size_t i = 0; i < word.size() && same; ++i) same = upper(word[i]) == w.word[i];
    if (same) return &w;
  }
  return nullptr;
}

bool NeedsMet(Needs needs, bool connected, bool user_accepted, bool logged_in) {
  switch (needs) {
    case Needs::kNothing: return true;
    case Needs::kConnection: return connected;
    case Needs::kUser: return connected && user_accepted;
    case Needs::kLogin: return connected && user_accepted && logged_in;
  }
  return false;
}

const char* NeedsText(Needs needs) {
  switch (needs) {
    case Needs::kConnection: return "a connection (CONN before it)";
    case Needs::kUser: return "a connection and USER before it";
    default: return "a logged-in session (CONN, USER and PASS before it)";
  }
}

}  // namespace vanto
