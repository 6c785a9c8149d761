/*
 * Loading a script always fails, and every parse yields command identifier 0.
 */
#include "script/parser.h"
namespace vanto {
bool LoadScript(Session&) { return false; }
int ParseNextCommand(Session& s) { s.CurrentCommand.Id = 0; return 0; }
}
