#include <gtest/gtest.h>

#include <set>
#include <string>

#include "script/command_table.h"

namespace vanto {
namespace {

// The table is the one place of each command's facts: every word leads to a
// command that has a routine, every command is reached by its own name, and
// the lookups by identifier and by word agree with the rows.
TEST(CommandTable, WordsRowsAndIdentifiersAgree) {
  std::set<int> ids;
  for (const CommandInfo& c : Commands()) {
    EXPECT_TRUE(ids.insert(c.id).second) << c.name << " has two rows";
    EXPECT_NE(c.routine, nullptr) << c.name;
    EXPECT_EQ(&Command(c.id), &c) << c.name;
    const CommandWord* own = FindCommandWord(c.name);
    ASSERT_NE(own, nullptr) << c.name << " is not a word of its own";
    EXPECT_EQ(own->id, c.id) << c.name;
  }
  for (const CommandWord& w : CommandWords()) {
    EXPECT_TRUE(ids.count(w.id)) << w.word;
    std::string lower(w.word);
    for (char& ch : lower) ch = static_cast<char>(ch - 'A' + 'a');
    EXPECT_EQ(FindCommandWord(lower), &w) << w.word;
  }
  EXPECT_EQ(FindCommandWord("RETRX"), nullptr);
  EXPECT_EQ(Command(21).routine, nullptr);  // no command has the number
  EXPECT_EQ(Command(-1).routine, nullptr);
  EXPECT_EQ(Command(1000).routine, nullptr);
}

TEST(CommandTable, PrerequisitesByKind) {
  struct Case {
    Needs needs;
    bool connected, user, logged, met;
  } cases[] = {
      {Needs::kNothing, false, false, false, true},
      {Needs::kConnection, false, false, false, false},
      {Needs::kConnection, true, false, false, true},
      {Needs::kUser, true, false, false, false},
      {Needs::kUser, true, true, false, true},
      {Needs::kLogin, true, true, false, false},
      {Needs::kLogin, true, true, true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NeedsMet(c.needs, c.connected, c.user, c.logged), c.met)
        << static_cast<int>(c.needs) << c.connected << c.user << c.logged;
}

}  // namespace
}  // namespace vanto
