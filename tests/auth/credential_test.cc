// Reading the credential of a request: token, session cookie, identity service, cache key.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/auth/credential.h"

namespace scopegate {
namespace {

namespace http = boost::beast::http;

using Headers = std::vector<std::pair<std::string, std::string>>;

// insert() adds a line even when the name is already there, where set() would replace it, so
// repeated headers reach ReadCredential separately.
http::fields Fields(const Headers& headers) {
  http::fields f;
  for (const auto& [name, value] : headers) f.insert(name, value);
  return f;
}

TEST(ReadCredential, NoTokenIsNoCredential) {
  EXPECT_FALSE(ReadCredential(Fields({})));
  EXPECT_FALSE(ReadCredential(Fields({{"X-Auth-Token", ""}})));
  EXPECT_FALSE(ReadCredential(Fields({{"X-Auth-Token", " \t "}})));
  // The first token line decides: when it is empty, the later "t" is not used instead.
  EXPECT_FALSE(ReadCredential(Fields({{"X-Auth-Token", ""}, {"X-Auth-Token", "t"}})));
  // A session cookie without a token is no credential.
  EXPECT_FALSE(ReadCredential(Fields({{"Cookie", "session=abc"}})));
}

TEST(ReadCredential, FirstTokenTrimmedAndCaseInsensitiveName) {
  // The names differ in case yet count as the same header, and the blanks and the tab around the
  // first value are dropped.
  auto c = ReadCredential(
      Fields({{"x-auth-token", "  tok1\t"}, {"Accept", "*/*"}, {"X-AUTH-TOKEN", "tok2"}}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->token, "tok1");
}

TEST(ReadCredential, ServiceByTokenLength) {
  // The boundary lies between these two: 100 characters still mean a session, 101 mean keystone.
  auto session = ReadCredential(Fields({{"X-Auth-Token", std::string(100, 'a')}}));
  auto keystone = ReadCredential(Fields({{"X-Auth-Token", std::string(101, 'a')}}));
  ASSERT_TRUE(session && keystone);
  EXPECT_FALSE(session->keystone);
  EXPECT_TRUE(keystone->keystone);
}

struct CookieCase {
  const char* name;
  Headers headers;  // besides "X-Auth-Token: t"
  std::string want;
};

void PrintTo(const CookieCase& c, std::ostream* os) { *os << c.name; }

class SessionCookieTest : public testing::TestWithParam<CookieCase> {};

TEST_P(SessionCookieTest, Value) {
  Headers headers = GetParam().headers;
  // Without a token there would be no credential at all, and so no cookie to check.
  headers.emplace_back("X-Auth-Token", "t");
  auto c = ReadCredential(Fields(headers));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session_cookie, GetParam().want);
  // The key is built from the extracted cookie value, not the raw header, and also when that value
  // is empty.
  EXPECT_EQ(c->cache_key, CacheKey(GetParam().want, "t"));
}

// The first byte of X-Session-Id is appended to the cookie name: "abc" selects "sessiona", so the
// value is "y" and not "x". A selector of ";" gives a name no cookie can have, and the plain
// "session" is not tried instead. Pairs are split at semicolons before quotes are looked at, so a
// lone quote spoils just its own pair and the next "session" is taken. A pair without an equals
// sign does match, with an empty value, and ends the search.
INSTANTIATE_TEST_SUITE_P(
    Cookies, SessionCookieTest,
    testing::Values(
        CookieCase{"none", {}, ""}, CookieCase{"plain", {{"Cookie", "session=abc"}}, "abc"},
        CookieCase{"first_of_several_pairs", {{"Cookie", "a=1; session=x; session=y"}}, "x"},
        CookieCase{
            "blanks_around_pairs_and_names", {{"Cookie", " a=1 ;\t session \t=v w ; "}}, "v w"},
        CookieCase{"value_keeps_inner_blank_after_equals", {{"Cookie", "session= v"}}, " v"},
        CookieCase{"quotes_removed", {{"Cookie", "session=\"a b,c\""}}, "a b,c"},
        CookieCase{"lone_quote_is_invalid", {{"Cookie", "session=\"abc; session=ok"}}, "ok"},
        CookieCase{"invalid_value_byte_skips_pair",
                   {{"Cookie", "session=a\\b; session=a\"b; session=\xC3\xA9; session=ok"}},
                   "ok"},
        CookieCase{"control_byte_skips_pair", {{"Cookie", "session=a\x01; session=ok"}}, "ok"},
        CookieCase{"no_equals_is_empty_value", {{"Cookie", "session; session=later"}}, ""},
        CookieCase{"name_is_exact", {{"Cookie", "Session=a; sessionx=b; session=c"}}, "c"},
        CookieCase{"lines_in_order",
                   {{"Cookie", "a=1"},
                    {"Accept", "x"},
                    {"cookie", "session=two"},
                    {"Cookie", "session=three"}},
                   "two"},
        CookieCase{"selector_first_byte",
                   {{"X-Session-Id", "abc"}, {"Cookie", "session=x; sessiona=y"}},
                   "y"},
        CookieCase{"selector_trimmed", {{"X-Session-Id", "  b"}, {"Cookie", "sessionb=y"}}, "y"},
        CookieCase{
            "selector_empty", {{"X-Session-Id", ""}, {"Cookie", "sessiona=y; session=x"}}, "x"},
        CookieCase{"selector_makes_invalid_name",
                   {{"X-Session-Id", ";"}, {"Cookie", "session;=x; session=y"}},
                   ""},
        CookieCase{"invalid_name_skipped", {{"Cookie", "se(ssion=x; session=y"}}, "y"}),
    [](const testing::TestParamInfo<CookieCase>& info) { return std::string(info.param.name); });

TEST(CacheKey, UnambiguousDigest) {
  EXPECT_EQ(CacheKey("ab", "c").size(), 32u);
  // Both pairs join to "abc", so the key must also depend on where the cookie ends and the token
  // begins.
  EXPECT_NE(CacheKey("ab", "c"), CacheKey("a", "bc"));
  EXPECT_NE(CacheKey("", "abc"), CacheKey("abc", ""));
  EXPECT_EQ(CacheKey("ab", "c"), CacheKey("ab", "c"));
  // The cookie text must not show up in the key.
  EXPECT_EQ(CacheKey("ab", "c").find("ab"), std::string::npos);
}

}  // namespace
}  // namespace scopegate
