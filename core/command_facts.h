// The facts of each script command: its name, what must stand before it,
// whether it reads the control connection, needs a data connection, waits
// for a transfer's end, may be retried, what it does to the steps replayed
// on a new connection, and its lines in --help. Every layer may go by them
// (the reply reader asks whether 1xx replies are passed over); the command
// table of script/command_table.h binds each row to its routine and its
// words. A new command is one row here, its routine and its words there.
#pragma once

#include <cstdint>
#include <span>

#include "core/session.h"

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

struct CommandFacts {
  int id = kCmdNONE;
  const char* name = "NONE";  // as --check and the explanations name it
  Needs needs = Needs::kNothing;
  bool reads_control = false;    // its routine reads the control connection
  bool needs_data = false;       // a data connection is prepared before it
  bool waits_for_end = false;    // its 1xx replies are passed over until the final one
  bool moves_files = false;      // a file transfer that cares for the type (--check)
  bool local_path = false;       // its argument holds a local path (--check: drives)
  bool explained = false;        // a failure of it is explained on stderr
  // It opens a new control connection: what the old one left unread is no
  // one's, a failed socket call of its own may pass, and a retry runs it
  // again instead of replaying the set-up before it.
  bool opens_connection = false;
  RetryRule retry = RetryRule::kNever;
  SetupRule setup = SetupRule::kNone;
  // Its lines in --help (empty: told on the line of the command before it).
  const char* help = "";
};

// The facts of a command identifier; an unknown one has those of NONE.
const CommandFacts& FactsOf(int id);
// Every command's facts, in the order --help tells them.
std::span<const CommandFacts> AllCommandFacts();
// The row of `id` in AllCommandFacts(), or -1 when no command has it.
int FactsRow(int id);

// Whether the protocol state satisfies `needs`.
bool NeedsMet(Needs needs, bool connected, bool user_accepted, bool logged_in);
// What `needs` asks for, as --check and the explanations say it: "a
// connection (CONN before it)".
const char* NeedsText(Needs needs);

}  // namespace vanto
