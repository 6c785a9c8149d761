// The wildcard matcher of the multi-file commands and the web fetch: '*' and
// '?' with rules of its own (no leading dot, '?' cancels a preceding '*', a
// run after '*' is taken at its first occurrence unless it ends the pattern).
#pragma once

#include <string_view>

#include "core/session.h"

namespace vanto {

// 1 when `name` fits `pattern` (case ignored), else 0. Under DebugEx it
// writes "Evaluate Pattern=String <pattern>=<name>\r\n" to both logs.
int WildcardMatch(std::string_view pattern, std::string_view name, Session& s);
// The same without the trace, for a thread that must not touch the Session.
int WildcardMatch(std::string_view pattern, std::string_view name);

}  // namespace vanto
