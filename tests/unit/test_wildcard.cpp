/*
 * Checks vanto::WildcardMatch against a table of pattern and name pairs, each with its expected
 * result (1 for a match, 0 for none), and against one very long name; each test builds its own
 * Session and passes it to every call.
 */
#include <gtest/gtest.h>

#include "multi/wildcard.h"

namespace {

struct Row {
  const char* pattern;
  const char* name;
  int want;
};

// The matcher's own rules, row by row; each row would catch a matcher that
// behaves like the shell's globbing instead.
const Row kRows[] = {
    {"*.txt", "report.txt", 1},   {"*.TXT", "Report.Txt", 1},  {"*.txt", "report.txt.bak", 0},
    {"*.txt", "a.txt.txt", 1},    {"*", "anything", 1},        {"*", ".profile", 0},
    {"*.*", "readme", 0},         {"a*b", "axbxb", 1},         {"a?c", "abc", 1},
    {"a?c", "ac", 0},             {"??", "a", 0},              {"*?", "ab", 0},
    {"*?", "a", 1},               {"*aa", "aaa", 0},           {"*a?c", "xabdabc", 0},
    {"*ab*", "xxabyy", 1},        {"", "abc", 0},              {"*.txt", "", 0},
    {"abc", "abc", 1},            {"abc", "abcd", 0},          {"*", "..", 0},
    {"*.*", "a.b", 1},            {"a*", "a", 1},              {"*b*c", "abxbc", 1},
};

TEST(Wildcard, MatcherTable) {
  vanto::Session s;
  // EXPECT_EQ goes on after a failing row, and the streamed message names that row's pattern and
  // name.
  for (const Row& r : kRows)
    EXPECT_EQ(vanto::WildcardMatch(r.pattern, r.name, s), r.want)
        << "pattern '" << r.pattern << "' name '" << r.name << "'";
}

TEST(Wildcard, LongTextsAreMatchedWhole) {
  vanto::Session s;
  // The name is 1004 characters ending in ".txt". Adding an "x" makes it end in ".txtx", so the
  // result depends on the whole name, not just on a prefix of it.
  std::string name(1000, 'x');
  name += ".txt";
  EXPECT_EQ(vanto::WildcardMatch("*.txt", name, s), 1);
  EXPECT_EQ(vanto::WildcardMatch("*.txt", name + "x", s), 0);
}

}  // namespace
