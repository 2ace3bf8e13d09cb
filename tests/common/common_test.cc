// Small shared helpers: lexical path cleaning and URL reading with Go's rules.
#include <gtest/gtest.h>

#include "src/common/clean_path.h"
#include "src/common/parse_url.h"

namespace scopegate {
namespace {

TEST(CleanPathTest, Table) {
  // In a relative path a ".." with nothing left to cancel stays: in "a/../../b" the first removes
  // "a" and the second is kept, giving "../b". At the root it is dropped, so "/../.." gives "/".
  // Only a whole element counts as dots, so "..b" is an ordinary name.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../..", "/"},    {"a/../../b", "../b"}, {"/api//v1/./query", "/api/v1/query"},
      {"/api/v1/query", "/api/v1/query"},     {"a/b", "a/b"},     {"/a/b/", "/a/b"},
      {"a/.", "a"},       {".", "."},           {"..", ".."},        {"/a/..b/.c", "/a/..b/.c"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(ParseUrlTest, PortsMustBeDigits) {
  struct Case {
    const char* text;
    const char* failure;  // empty: accepted
  };
  const Case cases[] = {
      {"http://127.0.0.1:9090/p", ""},
      {"https://[::1]:5000/v3/auth/tokens", ""},
      {"http://user:pw@h:80/", ""},
      {"http://h/", ""},
      {"http://127.0.0.1:abc", R"(parse "http://127.0.0.1:abc": invalid port ":abc" after host)"},
      {"https://h:5000x/v3", R"(parse "https://h:5000x/v3": invalid port ":5000x" after host)"},
      {"http://h:1/%zz", R"(parse "http://h:1/%zz": )"},
      {"http://h:1/a b", R"(parse "http://h:1/a b": )"},
  };
  for (const Case& c : cases) {
    auto url = ParseUrl(c.text);
    if (*c.failure == '\0') {
      EXPECT_TRUE(url.ok()) << c.text;
    } else {
      ASSERT_FALSE(url.ok()) << c.text;
      // rfind from position 0 finds the text only at the very start, so this is a prefix check.
      // The last two cases end after the quoted URL and leave the reason open.
      EXPECT_EQ(url.error().rfind(c.failure, 0), 0u) << url.error();
    }
  }
}

}  // namespace
}  // namespace scopegate
