// The regular-expression layer: Perl semantics over UTF-8 and the "$n" replacement templates.
#include <gtest/gtest.h>

#include "util/regex.hpp"

namespace velmora::regex {
namespace {

TEST(Regex, ReplacementTemplates) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* replacement;
    const char* expected;
  };
  const Case cases[] = {
      {"(a)(b)?(c)", "ac ac", "$1[x]$3", "a[x]c a[x]c"},
      {"(a)(b)?(c)", "ac", "<$2>", "<>"},  // a group that took no part
      {"(a)", "a", "$1b", ""},             // "$1b" names group "1b", which does not exist
      {"(?P<word>\\w+)", "hi there", "[$word]", "[hi] [there]"},
      {"x", "axbx", "$", "a$b$"},  // a lone "$" stays
      {"nomatch", "unchanged", "$0", "unchanged"},
      {"\\d+", "\xd9\xa3 7", "#", "# #"},                  // \d is any Unicode decimal digit
      {"(?i)straße", "STRASSE Straße", "-", "STRASSE -"},  // simple case folding only
      {"b$", "ab\n", "X", "ab\n"},                         // $ only at the very end
      {"a.c", "a\nc a\rc", "X", "a\nc X"},                 // the dot stops at a line feed only
      {"", "ab", "-", "-a-b-"},                            // empty matches move on by one character
  };
  for (const auto& c : cases) {
    Pattern p(c.pattern);
    EXPECT_EQ(replace_all_matches(p, c.text, c.replacement), c.expected)
        << c.pattern << " on " << c.text;
  }
}

TEST(Regex, InvalidUtf8IsReplacedBeforeMatching) {
  Pattern p("x");
  EXPECT_EQ(replace_all_matches(p,
                                "a\xff"
                                "x",
                                "y"),
            "a\xef\xbf\xbdy");
  EXPECT_FALSE(p.search("a\xffx").has_value());
}

TEST(Regex, SearchFromAnOffsetSeesEarlierText) {
  Pattern p("\\bb");
  EXPECT_FALSE(p.search("ab", 1).has_value());
  auto m = p.search("a b", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin(), 2u);
}

}  // namespace
}  // namespace velmora::regex
