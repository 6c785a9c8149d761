// The multi/ folder owns the multi-file commands (MGET, MGTC, MPUT, DELR),
// the wildcards and the temporary script. It may use transfer/ and the
// folders beneath.
//
// The name-list engine behind NLST: each name the server lists is matched
// against NlstPattern and, for a match, the follow-up lines (PORT and RETR,
// or DELR) are appended to the temporary script.
#pragma once

#include <string_view>

#include "core/session.h"
#include "parse/name_lines.h"

namespace vanto {

// One block of name-list data, cut into lines by DataPhase.NameList
// (parse/name_lines.h; started by the NLST). False (ErrorText set) when the
// temporary script cannot be written.
bool TakeNameList(Session& s, std::string_view block);

}  // namespace vanto
