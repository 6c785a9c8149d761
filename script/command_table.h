// The script/ folder owns the script: the command table, the FTP transport,
// parser, sequencer, local commands and --check. It may use every folder but
// app/.
//
// The one table of the script commands: for each command its words, its
// routine and the facts (core/command_facts.h) that the parser, the
// sequencer, the event dispatch, the retries, the reply check, the
// explanations, --check and --help go by. A new command is one row of facts,
// its routine bound here, and its words.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/command_facts.h"
#include "script/commands.h"

namespace vanto {

// A command's facts (core/command_facts.h) with its routine bound.
struct CommandInfo : CommandFacts {
  CommandRoutine routine = nullptr;
};

// What a command word does besides choosing the command.
enum class WordEffect : uint8_t {
  kNone, kAscii, kBinary, kPort, kUnique, kAppend, kSkipExisting, kPasv,
};

struct CommandWord {
  std::string_view word;
  int id;
  WordEffect effect;
};

// The facts of a command identifier; an unknown one has those of NONE with
// no routine.
const CommandInfo& Command(int id);
// Every command, in the order --help tells them.
std::span<const CommandInfo> Commands();
// Every word a script line may start with.
std::span<const CommandWord> CommandWords();
// The entry of `word` (any case), or nullptr when no command has it.
const CommandWord* FindCommandWord(std::string_view word);
// A word that names a variant of its command (STOU, APPE, MGTC): --check
// lists the line under it.
inline bool NamesVariant(const CommandWord& w) {
  return w.effect == WordEffect::kUnique || w.effect == WordEffect::kAppend ||
         w.effect == WordEffect::kSkipExisting;
}

}  // namespace vanto
