#include "script/command_table.h"

#include <array>
#include <vector>

#include "platform/event_loop.h"

namespace vanto {
namespace {

// The end of the run: CANCELMSG, without finishing the command, so that no
// further step is asked for.
int ExecNONE(Session& s, Phase phase, SocketMsg, int) {
  if (phase == Phase::Start) PostRun(s, CANCELMSG);
  return 1;
}

// Each command's routine, by identifier.
struct Binding {
  int id;
  CommandRoutine routine;
};
constexpr Binding kRoutines[] = {
    {kCmdCONN, ExecCONN},
    {kCmdUSER, ExecUSER},
    {kCmdPASS, ExecPASS},
    {kCmdACCT, ExecACCT},
    {kCmdTYPE, ExecTYPE},
    {kCmdPORT, ExecPORT},
    {kCmdPASV, ExecPASV},
    {kCmdRETR, ExecRETR},
    {kCmdSTOR, ExecSTOR},
    {kCmdLIST, ExecLIST},
    {kCmdNLST, ExecNLST},
    {kCmdMGET, ExecMGET},
    {kCmdMPUT, ExecMPUT},
    {kCmdDELR, ExecDELR},
    {kCmdDELL, ExecDELL},
    {kCmdCHWD, ExecCHWD},
    {kCmdMDIR, ExecMDIR},
    {kCmdRDIR, ExecRDIR},
    {kCmdSMNT, ExecSMNT},
    {kCmdUDEF, ExecUDEF},
    {kCmdQUIT, ExecQUIT},
    {kCmdEXEC, ExecEXEC},
    {kCmdWFOR, ExecWFOR},
    {kCmdWTIL, ExecWTIL},
    {kCmdDIAL, ExecDIAL},
    {kCmdWGET, ExecWGET},
    {kCmdKILL, ExecKILL},
    {kCmdGOTO, ExecGOTO},
    {kCmdNONE, ExecNONE},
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

// The facts' rows, each with its routine, in the same order.
const std::vector<CommandInfo>& Bound() {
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
  return row < 0 ? kUnknown : Bound()[static_cast<size_t>(row)];
}

std::span<const CommandInfo> Commands() { return Bound(); }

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

}  // namespace vanto
