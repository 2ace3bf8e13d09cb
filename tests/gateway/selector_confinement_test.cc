#include "src/gateway/selector_confinement.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace scopegate {
namespace {

using List = std::vector<std::string>;

std::vector<std::string_view> Views(const List& texts) { return {texts.begin(), texts.end()}; }

// Lists of match[] selectors and what reaches Prometheus: every selector confined as a
// query's selectors are, or the whole list refused at its first non-selector.
TEST(SelectorConfinementTest, Lists) {
  struct Case {
    std::string project;
    List given;
    List confined;      // when `error` is empty
    std::string error;  // the start of the failure text
  } cases[] = {
      {"p1", {}, {}, ""},
      {"p1", {"up"}, {R"(up{project_id="p1"})"}, ""},
      {"p1",
       {R"({__name__="up"})", R"(up{job="api"})", R"({__name__=~"node_.+"})"},
       {R"({__name__="up",project_id="p1"})", R"(up{job="api",project_id="p1"})",
        R"({__name__=~"node_.+",project_id="p1"})"},
       ""},
      // Naming another project, or any project_id matcher but project_id="p1" first.
      {"p1",
       {R"({project_id="p2"})", R"(up{project_id=~".+"})", R"(up{project_id!="p1"})",
        R"(up{project_id="p1"})", R"({Project_ID="p2"})"},
       {R"({project_id="p1",project_id="p2"})", R"(up{project_id="p1",project_id=~".+"})",
        R"(up{project_id!="p1",project_id="p1"})", R"(up{project_id="p1"})",
        R"({Project_ID="p2",project_id="p1"})"},
       ""},
      // Repeated selectors stay repeated: Prometheus unites them.
      {"p1", {"up", "up"}, {R"(up{project_id="p1"})", R"(up{project_id="p1"})"}, ""},
      // A project id that needs quoting.
      {"a\"b", {"up"}, {R"(up{project_id="a\"b"})"}, ""},
      // The unrestricted caller loses the first project_id matcher of each selector.
      {"", {R"(up{project_id="p2",job="a"})", "up"}, {R"(up{job="a"})", "up"}, ""},
      // Not a series selector: refused whole, whatever stands before it.
      {"p1", {"up", "sum(up)"}, {}, "not a series selector: \"sum(up)\""},
      {"p1", {"up[5m]"}, {}, "not a series selector"},
      {"p1", {"up offset 5m"}, {}, "not a series selector"},
      {"p1", {"(up)"}, {}, "not a series selector"},
      {"p1", {"-up"}, {}, "not a series selector"},
      {"p1", {"rate(up[5m])"}, {}, "not a series selector"},
      {"p1", {"1"}, {}, "not a series selector"},
      {"p1", {"\"up\""}, {}, "not a series selector"},
      {"p1", {"up > 0"}, {}, "not a series selector"},
      // Not PromQL at all: the parser's message.
      {"p1", {""}, {}, "unexpected end of query"},
      {"p1", {"up{"}, {}, "expected a label name"},
      {"p1", {"{}"}, {}, "selector needs at least one matcher"},
      {"p1", {R"({job=""})"}, {}, "selector needs a matcher that does not match the empty value"},
      {"", {"sum(up)"}, {}, "not a series selector"},
  };
  for (const Case& c : cases) {
    std::string trace = c.project + ":";
    for (const std::string& s : c.given) trace += " " + s;
    SCOPED_TRACE(trace);
    auto got = ConfineSelectors(Views(c.given), c.project, expr::Dialect::Classic);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.confined);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().substr(0, c.error.size()), c.error) << got.error();
    }
  }
}

// The extended dialect reads what Prometheus 2.42 reads; "@" and negative offsets still make
// no series selector.
TEST(SelectorConfinementTest, ExtendedDialect) {
  struct Case {
    std::string given;
    std::string confined;  // empty: refused
  } cases[] = {
      {"sum", R"(sum{project_id="p1"})"},  // a keyword as a metric name
      {R"({__name__="up"})", R"({__name__="up",project_id="p1"})"},
      {"up @ 100", ""},
      {"up @ start()", ""},
      {"up offset -5m", ""},
      {"group(up)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    if (c.confined.empty()) {
      EXPECT_FALSE(ConfineSelectors({c.given}, "p1", expr::Dialect::Classic).ok());
    }
    auto got = ConfineSelectors({c.given}, "p1", expr::Dialect::Extended);
    ASSERT_EQ(got.ok(), !c.confined.empty()) << (got.ok() ? (*got)[0] : got.error());
    if (got.ok()) {
      EXPECT_EQ(*got, List{c.confined});
    }
  }
}

TEST(SelectorConfinementTest, AThousandSelectors) {
  List given, want;
  for (int i = 0; i < 1000; ++i) {
    given.push_back("m" + std::to_string(i) + R"({project_id="p2"})");
    want.push_back("m" + std::to_string(i) + R"({project_id="p1",project_id="p2"})");
  }
  auto got = ConfineSelectors(Views(given), "p1", expr::Dialect::Classic);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, want);
  given.push_back("sum(m)");
  EXPECT_FALSE(ConfineSelectors(Views(given), "p1", expr::Dialect::Classic).ok());
}

TEST(SelectorConfinementTest, ProjectSelector) {
  EXPECT_EQ(ProjectSelector("p1"), R"({project_id="p1"})");
  EXPECT_EQ(ProjectSelector("a\"b\\c"), R"({project_id="a\"b\\c"})");
}

}  // namespace
}  // namespace scopegate
