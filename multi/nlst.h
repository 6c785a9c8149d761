// The name-list engine behind NLST: each name the server lists is matched
// against NlstPattern and, for a match, the follow-up lines (PORT and RETR,
// or DELR) are appended to the temporary script.
#pragma once

#include <string_view>

#include "app/session.h"

namespace vanto {

// A name list starts: no carried-over line, no line end pending.
void StartNameList();

// One block of name-list data. Lines end with CR (an LF right after it, in
// this block or the next, belongs to that line end); a line that has not
// ended yet is carried over to the next block. False (ErrorText set) when
// the temporary script cannot be written.
bool TakeNameList(Session& s, std::string_view block);

// Longest name-list line taken; a longer one is skipped whole.
constexpr size_t kMaxNameLine = 4096;

}  // namespace vanto
