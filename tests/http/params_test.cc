#include "src/http/params.h"

#include <string>

#include <gtest/gtest.h>

#include "src/http/request_body.h"
#include "src/http/request_params.h"

namespace scopegate::http {
namespace {

// Decoded texts outlive the maps that refer to them for as long as the tests run.
ParamTexts texts;

ParamMap Decode(std::string_view text) {
  ParamMap m;
  DecodeParams(texts.emplace_front(text), m);
  return m;
}

TEST(ParamsTest, DecodesLikeGoParseQuery) {
  struct Case {
    const char* text;
    ParamMap want;
  } cases[] = {
      {"", {}},
      {"query=up&time=300", {{"query", {"up"}}, {"time", {"300"}}}},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      // A piece holding ";" is dropped whole, wherever the ";" is.
      {"a=1;b=2&query=up", {{"query", {"up"}}}},
      {"query=up;", {}},
      {"x=%3B&y=1", {{"x", {";"}}, {"y", {"1"}}}},
      // Malformed escapes drop their piece only, in key or value.
      {"a=%zz&b=1", {{"b", {"1"}}}},
      {"a=%2&b=1", {{"b", {"1"}}}},
      {"a=x%&b=1", {{"b", {"1"}}}},
      {"%g1=v&b=1", {{"b", {"1"}}}},
      // "+" is a blank, escapes are bytes (either case of hex digits).
      {"a+b=c+d%2B", {{"a b", {"c d+"}}}},
      {"%41=%4a%4A%00", {{"A", {std::string_view("JJ\0", 3)}}}},
      {"x=%C3%A9", {{"x", {"\xc3\xa9"}}}},
      // Empty pieces are skipped; no "=" gives an empty value; the first "=" splits.
      {"&&a&=x&b=&", {{"", {"x"}}, {"a", {""}}, {"b", {""}}}},
      {"x=a=b", {{"x", {"a=b"}}}},
      {"=", {{"", {""}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.text), c.want) << c.text;
  }
}

TEST(ParamsTest, DecodeAppendsToExistingValues) {
  ParamMap m{{"query", {"first"}}};
  std::string more = "query=second&query=third";
  DecodeParams(more, m);
  EXPECT_EQ(m["query"], (std::vector<std::string_view>{"first", "second", "third"}));
}

TEST(ParamsTest, EncodesSortedAndEscaped) {
  struct Case {
    ParamMap m;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{{"time", {"1"}}, {"query", {"up"}}}, "query=up&time=1"},
      {{{"a", {"x y", "~/"}}, {"b", {"1"}}}, "a=x+y&a=~%2F&b=1"},
      {{{"k", {"-_.~azAZ09"}}}, "k=-_.~azAZ09"},
      {{{"k", {"!*'();:@&=+$,/?#[]%\""}}},
       "k=%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D%25%22"},
      {{{"k", {"\xc3\xa9\x01\x7f"}}}, "k=%C3%A9%01%7F"},
      {{{"a b", {""}}}, "a+b="},
      {{{"empty", {}}, {"z", {"1"}}}, "z=1"},
      // Byte order, not letter order: upper case sorts first.
      {{{"b", {"1"}}, {"B", {"2"}}, {"_", {"3"}}}, "B=2&_=3&b=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeParams(c.m), c.want);
  }
}

TEST(ParamsTest, DecodeThenEncodeIsStable) {
  const ParamMap m = Decode("b=%20x+y%7E&a=%2F&a=");
  EXPECT_EQ(EncodeParams(m), "a=%2F&a=&b=+x+y~");
  EXPECT_EQ(Decode(EncodeParams(m)), m);
}

std::string FormOfSize(std::size_t size, std::string_view prefix) {
  std::string s(prefix);
  s += "&pad=";
  s.resize(size, 'x');
  return s;
}

TEST(RequestParamsTest, RanksFormThenUrlThenMultipart) {
  RequestBody form(RequestBody::Kind::kForm);
  ASSERT_TRUE(form.Append("query=b&time=5&all_projects=true").ok());
  RequestParams p("query=a&x=1", &form);
  EXPECT_EQ(p.First("query"), "b");
  EXPECT_EQ(p.First("all_projects"), "true");
  EXPECT_EQ(p.First("missing"), "");
  EXPECT_EQ(p.All().at("query"), (std::vector<std::string_view>{"b", "a"}));
  EXPECT_EQ(p.All().at("x"), (std::vector<std::string_view>{"1"}));
  EXPECT_EQ(p.Url(), (ParamMap{{"query", {"a"}}, {"x", {"1"}}}));

  RequestBody multipart(RequestBody::Kind::kMultipart, "B");
  ASSERT_TRUE(multipart
                  .Append("--B\r\nContent-Disposition: form-data; name=\"query\"\r\n\r\nb\r\n"
                          "--B\r\nContent-Disposition: form-data; name=\"time\"\r\n\r\n5\r\n"
                          "--B--\r\n")
                  .ok());
  RequestParams q("query=a", &multipart);
  EXPECT_EQ(q.First("query"), "a");
  EXPECT_EQ(q.First("time"), "5");
  EXPECT_EQ(q.All().at("query"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(q.Url(), (ParamMap{{"query", {"a"}}}));
}

TEST(RequestParamsTest, FormAtTheLimitCountsAndOneByteMoreDoesNot) {
  const std::size_t limit = RequestBody::kMaxFormBytes;
  ASSERT_EQ(limit, 10485760u);
  for (std::size_t size : {limit, limit + 1}) {
    RequestBody form(RequestBody::Kind::kForm);
    const std::string text = FormOfSize(size, "query=b&all_projects=1");
    // Arrives in pieces, as the server reads it.
    for (std::size_t at = 0; at < text.size(); at += 1 << 16) {
      ASSERT_TRUE(form.Append(std::string_view(text).substr(at, 1 << 16)).ok());
    }
    EXPECT_EQ(form.size(), size);
    RequestParams p("query=a", &form);
    if (size == limit) {
      EXPECT_EQ(p.First("query"), "b");
      EXPECT_EQ(p.First("all_projects"), "1");
    } else {
      EXPECT_EQ(p.First("query"), "a");
      EXPECT_EQ(p.First("all_projects"), "");
      EXPECT_EQ(p.All().size(), 1u);
    }
  }
}

TEST(RequestParamsTest, BrokenMultipartContributesNothing) {
  RequestBody multipart(RequestBody::Kind::kMultipart, "B");
  // A good field, then a part that never ends.
  ASSERT_TRUE(multipart
                  .Append("--B\r\nContent-Disposition: form-data; name=\"time\"\r\n\r\n5\r\n"
                          "--B\r\nContent-Disposition: form-data; name=\"query\"\r\n\r\nb")
                  .ok());
  RequestParams p("query=a", &multipart);
  EXPECT_EQ(p.All(), (ParamMap{{"query", {"a"}}}));
}

TEST(RequestParamsTest, WithoutBody) {
  RequestParams p("query=up&query=down&a=%zz", nullptr);
  EXPECT_EQ(p.First("query"), "up");
  EXPECT_EQ(p.All(), (ParamMap{{"query", {"up", "down"}}}));
  EXPECT_EQ(&p.All(), &p.Url());

  RequestBody none;
  ASSERT_TRUE(none.Append("query=ignored").ok());
  RequestParams q("", &none);
  EXPECT_TRUE(q.All().empty());
}

// A body's values are views into the body itself: decoding a large field costs no copy of it.
TEST(RequestParamsTest, BodyValuesAreNotCopied) {
  const auto inside = [](std::string_view part, std::span<char> whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
  };
  RequestBody form(RequestBody::Kind::kForm);
  ASSERT_TRUE(form.Append("x=" + std::string(100000, 'v') + "&query=a%20b").ok());
  RequestParams p("query=c", &form);
  EXPECT_EQ(p.First("query"), "a b");
  EXPECT_TRUE(inside(p.First("query"), *form.Contents()));
  EXPECT_TRUE(inside(p.First("x"), *form.Contents()));

  RequestBody multipart(RequestBody::Kind::kMultipart, "B");
  ASSERT_TRUE(multipart
                  .Append("--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n" +
                          std::string(100000, 'v') + "\r\n--B--\r\n")
                  .ok());
  RequestParams q("", &multipart);
  EXPECT_EQ(q.First("x").size(), 100000u);
  EXPECT_TRUE(inside(q.First("x"), *multipart.Contents()));
}

// Released parameters free the body and the decoded query string, and leave nothing to look
// up (their views would point into freed memory).
TEST(RequestParamsTest, ReleaseFreesTheTextsAndForgetsTheParameters) {
  RequestBody form(RequestBody::Kind::kForm);
  ASSERT_TRUE(form.Append("x=" + std::string(100000, 'v') + "&query=a%20b").ok());
  RequestParams p("query=c&time=1", &form);
  ASSERT_EQ(p.First("query"), "a b");
  p.Release();
  EXPECT_TRUE(p.All().empty());
  EXPECT_TRUE(p.Url().empty());
  EXPECT_EQ(p.First("time"), "");
  ASSERT_TRUE(form.Contents().ok());
  EXPECT_TRUE(form.Contents()->empty());
  EXPECT_EQ(form.size(), 100014u);  // what arrived is still told
}

// Nothing is read at construction: the server may fill the body after the request (and
// with it the parameters) exists, and the first lookup still sees everything.
TEST(RequestParamsTest, DecodesLazilyAtFirstLookup) {
  RequestBody form(RequestBody::Kind::kForm);
  RequestParams p("query=a", &form);
  ASSERT_TRUE(form.Append("query=").ok());
  ASSERT_TRUE(form.Append("b").ok());
  EXPECT_EQ(p.First("query"), "b");
  const ParamMap* first = &p.All();
  EXPECT_EQ(p.First("query"), "b");
  EXPECT_EQ(&p.All(), first);
}

}  // namespace
}  // namespace scopegate::http
