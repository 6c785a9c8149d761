/*
 * Binds each script command to its routine and each script word to a command, and serves both
 * tables to the parser, the sequencer and --check. Bound() builds, on its first call, one row per
 * entry of AllCommandFacts, with the routine taken from kRoutines by identifier. Command() finds a
 * row through FactsRow and falls back to kUnknown. Remote commands reach the session's transport
 * through the Ask template, and CONN first picks the FTP transport. Words are matched in any case
 * against kWords, where several words share one command and differ only in their effect.
 */
#include "script/command_table.h"

#include <array>
#include <vector>

#include "platform/event_loop.h"
#include "platform/text.h"
#include "script/ftp_transport.h"

namespace vanto {
namespace {

// The end of the run: CANCELMSG, without finishing the command, so that no
// further step is asked for.
int ExecNONE(Session& s, Phase phase, SocketMsg, int) {
  // Only the start phase posts the cancel; any later phase does nothing and still answers 1.
  if (phase == Phase::Start) PostRun(s, CANCELMSG);
  return 1;
}

// A remote command asks its request of the connection's transport.
template <Request Transport::*kRequest>
int Ask(Session& s, Phase phase, SocketMsg msg, int event) {
  // Each member pointer gives its own instantiation, a plain function that fits CommandRoutine, so
  // a table row can bind it like any other routine.
  return (Remote(s).*kRequest)(s, phase, msg, event);
}

// CONN chooses the transport (FTP, the one there is so far) before it
// reaches for the server.
int AskConnect(Session& s, Phase phase, SocketMsg msg, int event) {
  // The transport is set on the start phase only, before the request is asked, and the later
  // events of the same CONN keep it.
  if (phase == Phase::Start) s.Remote = &FtpTransport();
  return Ask<&Transport::connect>(s, phase, msg, event);
}

// Each command's routine, by identifier.
struct Binding {
  int id;
  CommandRoutine routine;
};
// The order here does not matter, since Bound() searches this list by identifier. A fact with no
// row keeps a null routine, and if an identifier appeared twice the later row would win, because
// the search does not stop at a match.
constexpr Binding kRoutines[] = {
    {kCmdCONN, AskConnect},
    {kCmdUSER, Ask<&Transport::user>},
    {kCmdPASS, Ask<&Transport::password>},
    {kCmdACCT, Ask<&Transport::account>},
    {kCmdTYPE, Ask<&Transport::type>},
    {kCmdPORT, Ask<&Transport::port>},
    {kCmdPASV, Ask<&Transport::pasv>},
    {kCmdRETR, Ask<&Transport::read>},
    {kCmdSTOR, Ask<&Transport::write>},
    {kCmdLIST, Ask<&Transport::list_long>},
    {kCmdNLST, Ask<&Transport::list_names>},
    {kCmdMGET, ExecMGET},
    {kCmdMPUT, ExecMPUT},
    {kCmdDELR, Ask<&Transport::remove>},
    {kCmdDELL, ExecDELL},
    {kCmdCHWD, Ask<&Transport::change_folder>},
    {kCmdMDIR, Ask<&Transport::make_folder>},
    {kCmdRDIR, Ask<&Transport::remove_folder>},
    {kCmdSMNT, Ask<&Transport::smnt>},
    {kCmdUDEF, Ask<&Transport::udef>},
    {kCmdQUIT, Ask<&Transport::close>},
    {kCmdEXEC, ExecEXEC},
    {kCmdWFOR, ExecWFOR},
    {kCmdWTIL, ExecWTIL},
    {kCmdDIAL, ExecDIAL},
    {kCmdWGET, ExecWGET},
    {kCmdKILL, ExecKILL},
    {kCmdGOTO, ExecGOTO},
    {kCmdNONE, ExecNONE},
};

// Several words share one identifier (OPEN and CONN, PUT and STOR), and their effect tells them
// apart. FindCommandWord returns the first match in this order.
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

// The facts' rows, each with its routine, in the same order.
const std::vector<CommandInfo>& Bound() {
  // The static local is built once, on the first call, and then shared. Its rows follow
  // AllCommandFacts, and each row scans every binding.
  static const std::vector<CommandInfo> rows = [] {
    std::vector<CommandInfo> out;
    for (const CommandFacts& f : AllCommandFacts()) {
      CommandInfo c{f};
      for (const Binding& b : kRoutines)
        if (b.id == f.id) c.routine = b.routine;
      out.push_back(c);
    }
    return out;
  }();
  return rows;
}

}  // namespace

const CommandInfo& Command(int id) {
  const int row = FactsRow(id);
  // This depends on FactsRow counting rows in the order AllCommandFacts gives them, which is the
  // order Bound() keeps. A negative row gets the empty kUnknown entry.
  return row < 0 ? kUnknown : Bound()[static_cast<size_t>(row)];
}

// The span views the static vector, so it stays valid for the whole run.
std::span<const CommandInfo> Commands() { return Bound(); }

std::span<const CommandWord> CommandWords() { return kWords; }

const CommandWord* FindCommandWord(std::string_view word) {
  // The lookup is a linear scan that ignores case and stops at the first match.
  for (const CommandWord& w : kWords)
    if (SameNoCase(word, w.word)) return &w;
  return nullptr;
}

}  // namespace vanto
