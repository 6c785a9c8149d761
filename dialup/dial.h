// The dialup/ folder owns DIAL and HANG. It may use multi/ and the folders
// beneath, never web/, script/ or app/.
//
// DIAL: makes sure that the connection of a phone-book entry is up, dialling
// it with a number of attempts when it is not; with "-hangup" in its
// argument it hangs the entry's connection up instead.
#pragma once

#include <string>

#include "core/session.h"

namespace vanto {

struct DialFields {
  std::string entry;
  std::string user;
  std::string password;
};

// Splits the dialling argument: up to three fields (entry, user, password)
// separated by commas. A field may stand in double quotes, which are removed
// and inside which a comma belongs to the field; one blank after a separating
// comma is skipped; missing fields are empty. False, with the reason in
// `why`, for an argument that cannot be read that way.
bool SplitDialArgument(const std::string& arg, DialFields& out, std::string& why);

// The name of the hang-up form: the text before the " -hangup" word,
// without the blanks around it and without surrounding double quotes
// ("office-vpn -hangup" and "\"office-vpn\" -hangup" name office-vpn).
std::string HangUpName(const std::string& arg);

}  // namespace vanto
