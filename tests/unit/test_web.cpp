// The text rules of the web fetch: the -SUB option, addresses, the page's
// directory, the reference scan, the BASE path, local names.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "web/references.h"

namespace vanto {
namespace {

std::vector<std::pair<std::string, bool>> AllReferences(std::string_view page) {
  std::vector<std::pair<std::string, bool>> found;
  size_t pos = 0;
  PageReference r;
  while (NextReference(page, pos, r)) found.emplace_back(r.value, r.base);
  return found;
}

TEST(WebReferences, OnlyTheTwoSpellingsWithDoubleQuotedValuesAreFound) {
  const std::string page =
      R"(<IMG SRC="a.gif"><img src="b.gif"><a HREF="c.gif"><a href ="d.gif">)"
      R"(<a href= "e.gif"><a Href="no1.gif"><img Src="no2.gif"><img src='no3.gif'>)"
      R"(<img src=no4.gif><img src=  "f.gif"><x datasrc="g.gif"><p>src and href</p>)"
      R"(<img src="">tail)";
  std::vector<std::pair<std::string, bool>> want = {
      {"a.gif", false}, {"b.gif", false}, {"c.gif", false}, {"d.gif", false},
      {"e.gif", false}, {"f.gif", false}, {"g.gif", false}, {"", false}};
  EXPECT_EQ(AllReferences(page), want);
}

TEST(WebReferences, TheScanEndsAtTheSixthLastByteAndAtAnOpenValue) {
  EXPECT_TRUE(AllReferences("src=\"").empty());          // shorter than six bytes
  EXPECT_TRUE(AllReferences("xx src=\"a.gif").empty());  // no closing quote
  EXPECT_EQ(AllReferences("src=\"\"").size(), 1u);       // a reference at position 0
  EXPECT_EQ(AllReferences("abcdefgsrc=\"\"").size(), 1u);  // one ending the page
}

TEST(WebReferences, ABaseElementIsMarkedOnlyWithTwelveCharactersBeforeIt) {
  auto found = AllReferences(R"(<html><head><BASE HREF="http://h.example/img/"><base href="x/">)");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0].second);
  EXPECT_FALSE(found[1].second);  // the lower-case element is not a BASE
  found = AllReferences(R"(<BASE HREF="http://h/">)");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found[0].second);
}

TEST(WebReferences, BasePath) {
  const std::pair<const char*, const char*> rows[] = {
      {"http://www.host.com/images/", "/images/"},
      {"http://127.0.0.1:8080/a/b/", "/a/b/"},
      {"http://host/images/index.html", "/images/"},  // a file name is cut off
      {"http://host", "/"},
      {"https://host/p/?q=1", "/p/"},
      {"www.host.com/pics/", "/pics/"},
      {"nohost", ""},
  };
  for (const auto& [address, want] : rows) EXPECT_EQ(BasePath(address), want) << address;
}

TEST(WebReferences, PageDirectory) {
  const std::pair<const char*, const char*> rows[] = {
      {"/dir/", "/dir/"}, {"/dir/page.html", "/dir/"}, {"/dir/page", "/dir/page"},
      {"/", "/"},         {"/index.html", "/"},        {"/a.b/c", "/a.b/c"},
  };
  for (const auto& [path, want] : rows) EXPECT_EQ(PageDirectory(path), want) << path;
}

TEST(WebReferences, CrackUrl) {
  CrackedUrl u = CrackUrl("HTTP://Host.Example:8080/a/b.gif?x=1");
  EXPECT_TRUE(u.absolute);
  EXPECT_EQ(u.origin, "HTTP://Host.Example:8080");
  EXPECT_EQ(u.path, "/a/b.gif?x=1");
  u = CrackUrl("https://host?q");
  EXPECT_TRUE(u.absolute);
  EXPECT_EQ(u.origin, "https://host");
  EXPECT_EQ(u.path, "/?q");
  for (const char* relative : {"a.gif", "/a.gif", "http:/x", "http://", "ftp://h/x", "//h/x"}) {
    u = CrackUrl(relative);
    EXPECT_FALSE(u.absolute) << relative;
    EXPECT_EQ(u.path, relative);
  }
}

TEST(WebReferences, ObjectPathAndLocalName) {
  EXPECT_EQ(ObjectPath("/x/a.gif", "/dir/"), "/x/a.gif");
  EXPECT_EQ(ObjectPath("a.gif", "/dir/"), "/dir/a.gif");
  EXPECT_EQ(ObjectPath("a.gif", "/dir"), "/dir/a.gif");
  EXPECT_EQ(ObjectPath("../up/a.gif", "/dir/"), "/dir/../up/a.gif");
  EXPECT_EQ(LocalFileName("/dir/a.gif"), "a.gif");
  EXPECT_EQ(LocalFileName("/dir/x\\..\\b.gif"), "b.gif");
  EXPECT_EQ(LocalFileName("/dir/"), "");
  EXPECT_EQ(NameAfterSlash("/a\\b.gif"), "a\\b.gif");
  EXPECT_EQ(EscapeForRequest("/my pics/caf\xc3\xa9.gif?a=1&b=%41"),
            "/my%20pics/caf%C3%A9.gif?a=1&b=%41");
}

TEST(WebReferences, UsableLocalNames) {
  for (const char* good : {"a.gif", "a b.gif", "e.gif?v=1", "...gif"})
    EXPECT_TRUE(UsableLocalName(good)) << good;
  for (std::string bad : {std::string(), std::string("."), std::string(".."),
                          std::string("a\x01.gif"), std::string("a\x7f"), std::string("a\0b", 3),
                          std::string("a/b"), std::string(256, 'n')})
    EXPECT_FALSE(UsableLocalName(bad)) << bad;
}

TEST(WebReferences, NumberedNames) {
  const std::tuple<const char*, long, const char*> rows[] = {
      {"pic.gif", 1, "pic~01.gif"},      {"pic.gif", 2, "pic~02.gif"},
      {"pic~01.gif", 2, "pic~02.gif"},   {"pic.tar.gz", 3, "pic~03.tar.gz"},
      {"README", 1, "README~01"},        {"pic.gif", 100, "pic~100.gif"},
      {".hidden", 1, "~01.hidden"},
  };
  for (const auto& [name, n, want] : rows) EXPECT_EQ(NumberedName(name, n), want) << name;
}

TEST(WebReferences, SubOption) {
  SubOption o = ParseSubOption("/tmp/in -SUB:*.gif:*.jpg");
  EXPECT_EQ(o.directory, "/tmp/in");
  EXPECT_EQ(o.patterns, (std::vector<std::string>{"*.gif", "*.jpg"}));
  o = ParseSubOption("C:\\my-pics -SUB:*-x.gif");  // a '-' in the directory and the pattern
  EXPECT_EQ(o.directory, "C:\\my-pics");
  EXPECT_EQ(o.patterns, (std::vector<std::string>{"*-x.gif"}));
  for (const char* none : {"/tmp/in -SUB", "/tmp/in -SUB:", "/tmp/in -SUBX:*.gif"}) {
    o = ParseSubOption(none);
    EXPECT_EQ(o.directory, "/tmp/in") << none;
    EXPECT_TRUE(o.patterns.empty()) << none;
  }
}

}  // namespace
}  // namespace vanto
