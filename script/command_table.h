// The one table of the script commands: for each command its words, its
// routine and the facts that the parser, the sequencer, the event dispatch,
// the retries, the reply check, the explanations, --check and --help go by.
// A new command is one row here and one routine.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "script/commands.h"

namespace vanto {

// What must stand before a command may run (the prerequisite check).
enum class Needs : uint8_t {
  kNothing,     // runs at any time
  kConnection,  // a connection (CONN before it)
  kUser,        // a connection and USER before it
  kLogin,       // a logged-in session (CONN, USER and PASS before it)
};

// Whether a step that failed for a passing reason runs again on a new
// connection ("Retries").
enum class RetryRule : uint8_t {
  kNever,                  // local steps, and anything that must not run twice
  kAlways,
  kUnlessAppendOrUnique,   // STOR, but not APPE or STOU (a second copy)
};

// What a step that succeeded does to the steps replayed on a new connection.
enum class SetupRule : uint8_t {
  kNone,
  kStarts,        // CONN: the setup starts again with it
  kAdds,          // USER, PASS, ACCT, CHWD: added in order
  kReplacesType,  // TYPE: the one TYPE of the setup
  kEnds,          // QUIT: nothing is left to set up
};

struct CommandInfo {
  int id = kCmdNONE;
  const char* name = "NONE";  // as --check and the explanations name it
  CommandRoutine routine = nullptr;
  Needs needs = Needs::kNothing;
  bool reads_control = false;    // its routine reads the control connection
  bool needs_data = false;       // a data connection is prepared before it
  bool waits_for_end = false;    // its 1xx replies are passed over until the final one
  bool moves_files = false;      // a file transfer that cares for the type (--check)
  bool local_path = false;       // its argument holds a local path (--check: drives)
  bool explained = false;        // a failure of it is explained on stderr
  RetryRule retry = RetryRule::kNever;
  SetupRule setup = SetupRule::kNone;
  // Its lines in --help (empty: told on the line of the command before it).
  const char* help = "";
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

// Whether the protocol state satisfies `needs`.
bool NeedsMet(Needs needs, bool connected, bool user_accepted, bool logged_in);
// What `needs` asks for, as --check and the explanations say it: "a
// connection (CONN before it)".
const char* NeedsText(Needs needs);

}  // namespace vanto
