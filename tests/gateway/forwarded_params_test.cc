// The parameter rule: what the query string sent to Prometheus keeps of a request's
// parameters.
#include "src/gateway/forwarded_params.h"

#include <string_view>

#include <gtest/gtest.h>

namespace scopegate {
namespace {

// Decoded texts outlive the maps that refer to them for as long as the tests run.
http::ParamTexts texts;

http::ParamMap Decode(std::string_view text) {
  http::ParamMap m;
  http::DecodeParams(texts.emplace_front(text), m);
  return m;
}

TEST(ForwardedParamsTest, QueryIsReplacedAndAllProjectsDropped) {
  struct Case {
    const char* url_query;
    const char* scoped;
    const char* want;
  } cases[] = {
      {"time=300&query=up&all_projects=true&x=a%20b&y=~/&z=%7B%3D%7D", "up",
       "query=up&time=300&x=a+b&y=~%2F&z=%7B%3D%7D"},
      {"time=1&query=a&query=b", "X", "query=X&time=1"},
      {"time=1", "up", "query=up&time=1"},                 // added when the URL had none
      {"", "up", "query=up"},
      {"a=1&z=2", "up", "a=1&query=up&z=2"},
      {"all_projects=1&all_projects=0", "up", "query=up"},
      {"a=1;b=2&query=up", "up", "query=up"},
      {"query=up", "up{project_id=\"p 1\"}", "query=up%7Bproject_id%3D%22p+1%22%7D"},
      {"queryx=1&quer=2", "q", "quer=2&query=q&queryx=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ForwardedQuery(Decode(c.url_query), c.scoped), c.want) << c.url_query;
  }
}

TEST(ForwardedParamsTest, WithoutAConfinedQueryEverythingButAllProjectsIsKept) {
  const http::ParamMap params = Decode("match%5B%5D=up&all_projects=1&query=q&start=1");
  const ParamPairs want = {{"match[]", "up"}, {"query", "q"}, {"start", "1"}};
  EXPECT_EQ(ForwardedPairs(params), want);
  EXPECT_EQ(ForwardedPairs(params, "c"),
            (ParamPairs{{"match[]", "up"}, {"query", "c"}, {"start", "1"}}));
}

}  // namespace
}  // namespace scopegate
