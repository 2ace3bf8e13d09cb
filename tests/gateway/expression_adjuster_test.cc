// Project scoping: the forwarded text for restricted and unrestricted callers, and the
// matcher-list rule on its own.
#include "src/gateway/expression_adjuster.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scopegate {
namespace {

using expr::MatchKind;

// Both texts are compared exactly, so an expected text also fixes how the printer writes a query:
// matchers in sorted order, double quotes, and its own spacing, as in "sum by (job)" coming back
// as "sum by(job)".
struct Case {
  std::string query;
  std::string forwarded;
};

// Runs all cases through one adjuster, so a case must not depend on what the adjuster did for the
// one before. An empty project stands for the unrestricted caller. Cases in the extended syntax
// must pass the dialect, since the default is the classic one.
void ExpectForwarded(const std::string& project, const std::vector<Case>& cases,
                     expr::Dialect dialect = expr::Dialect::Classic) {
  const ExpressionAdjuster adjuster(project, dialect);
  for (const Case& c : cases) {
    auto out = adjuster.Adjust(c.query);
    // The value is read on the next line, so a failed result has to stop here. The assertion
    // leaves only this helper: the remaining cases are skipped, but the calling test goes on to
    // its next call.
    ASSERT_TRUE(out.ok()) << c.query << ": " << out.error();
    EXPECT_EQ(out.value(), c.forwarded) << "query: " << c.query;
  }
}

TEST(ExpressionAdjusterTest, RestrictedCallerGetsEverySelectorConfined) {
  // The first "project_id" matcher decides. If it is an equality with exactly p1, the selector
  // stays as it is; otherwise project_id="p1" is added and the old matchers remain. So {p1,p2} is
  // unchanged, while {p2,p1} gains a second p1 and prints as p1,p1,p2. A regex that matches p1
  // does not count, nor does the differently cased Project_ID. Grouping labels and string
  // arguments that spell "project_id" are not selectors and stay untouched.
  ExpectForwarded("p1", {
      {"up", R"(up{project_id="p1"})"},
      {R"(up{job="api"})", R"(up{job="api",project_id="p1"})"},
      {R"(up{zone="b"})", R"(up{project_id="p1",zone="b"})"},
      {R"(up{Project_ID="p2"})", R"(up{Project_ID="p2",project_id="p1"})"},
      {R"(up{project_id="p1"})", R"(up{project_id="p1"})"},
      {R"(up{project_id="p2"})", R"(up{project_id="p1",project_id="p2"})"},
      {R"(up{project_id!="p2"})", R"(up{project_id!="p2",project_id="p1"})"},
      {R"(up{project_id!="p1"})", R"(up{project_id!="p1",project_id="p1"})"},
      {R"(up{project_id=~"p.*"})", R"(up{project_id="p1",project_id=~"p.*"})"},
      {R"(up{project_id=~"p1"})", R"(up{project_id="p1",project_id=~"p1"})"},
      {R"(up{project_id="p1",project_id="p2"})", R"(up{project_id="p1",project_id="p2"})"},
      {R"(up{project_id="p2",project_id="p1"})", R"(up{project_id="p1",project_id="p1",project_id="p2"})"},
      {R"({__name__="up"})", R"({__name__="up",project_id="p1"})"},
      {"sum by (job) (rate(requests_total[5m]))", R"(sum by(job) (rate(requests_total{project_id="p1"}[5m])))"},
      {"topk(scalar(count(up)), up)", R"(topk(scalar(count(up{project_id="p1"})), up{project_id="p1"}))"},
      {"(up) / on(job) group_left up_info", R"((up{project_id="p1"}) / on(job) group_left() up_info{project_id="p1"})"},
      {"max_over_time(up[1h:5m] offset 1d)", R"(max_over_time(up{project_id="p1"}[1h:5m] offset 1d))"},
      {R"(count_values("project_id", up))", R"(count_values("project_id", up{project_id="p1"}))"},
      {"1 + 2", "1 + 2"},
      {R"("abc")", R"("abc")"},
      {"time()", "time()"},
      {R"(label_replace(up, "project_id", "p2", "", ""))", R"(label_replace(up{project_id="p1"}, "project_id", "p2", "", ""))"},
  });
}

TEST(ExpressionAdjusterTest, NestedConstructsAreAllScoped) {
  // Selectors are also reached through aggregation parameters, function arguments after the first,
  // subqueries and both sides of an operator. A walk that skipped the parameter of
  // quantile(scalar(q), x) would leave q open to other projects.
  ExpectForwarded("p1", {
      {"-a ^ (b)", R"(-a{project_id="p1"} ^ (b{project_id="p1"}))"},
      {"a + (b)[1h:] offset 5m", R"(a{project_id="p1"} + (b{project_id="p1"})[1h:] offset 5m)"},
      {"quantile(scalar(q), x) or bottomk(1, y)",
       R"(quantile(scalar(q{project_id="p1"}), x{project_id="p1"}) or bottomk(1, y{project_id="p1"}))"},
      {"holt_winters(sum(rate(x[5m]))[1h:], 0.5, scalar(y))",
       R"(holt_winters(sum(rate(x{project_id="p1"}[5m]))[1h:], 0.5, scalar(y{project_id="p1"})))"},
      {"x offset 5m", R"(x{project_id="p1"} offset 5m)"},
      {"rate(x[5m] offset 1h)", R"(rate(x{project_id="p1"}[5m] offset 1h))"},
      {"histogram_quantile(0.9, sum by (le) (rate(x_bucket{job=~'a|b'}[5m])))",
       R"(histogram_quantile(0.9, sum by(le) (rate(x_bucket{job=~"a|b",project_id="p1"}[5m]))))"},
      {"a > bool on(x) group_right(y) -b", R"(a{project_id="p1"} > bool on(x) group_right(y) -b{project_id="p1"})"},
  });
}

// A flat chain of 100,000 operands, as tools write for many series, is confined in every
// operand, for both kinds of caller and under nesting, whichever way the operator groups.
TEST(ExpressionAdjusterTest, LongFlatChainsAreScopedInEveryOperand) {
  // The first operand is placed before the loop, which therefore starts at 1: the result has
  // 100,000 operands and 99,999 operators.
  const auto chain = [](std::string_view operand, std::string_view op) {
    std::string s(operand);
    for (int i = 1; i < 100000; ++i) s.append(op).append(operand);
    return s;
  };
  const std::string plain = R"(up{job="a"})";
  // The project matcher is written before job here, yet the expected texts list job first, because
  // printing sorts the matchers.
  const std::string other = R"(up{project_id="p2",job="a"})";
  const std::string scoped = R"(up{job="a",project_id="p1"})";
  // "or" groups to the left and "^" to the right, so the tree gets deep on opposite sides. The
  // third case adds parentheses around each operand and an aggregation around the whole chain.
  ExpectForwarded("p1", {
      {chain(plain, " or "), chain(scoped, " or ")},
      {chain(other, " ^ "), chain(R"(up{job="a",project_id="p1",project_id="p2"})", " ^ ")},
      {"sum(" + chain("(" + plain + ")", " / on(x) ") + ")", "sum(" + chain("(" + scoped + ")", " / on(x) ") + ")"},
  });
  // Each operand's single project matcher is the one removed, which turns the p2 operand into the
  // plain one.
  ExpectForwarded("", {{chain(other, " unless "), chain(plain, " unless ")}});
}

TEST(ExpressionAdjusterTest, HostileProjectIdsAreQuoted) {
  ExpectForwarded("a\"b", {{"up", R"(up{project_id="a\"b"})"}});
  ExpectForwarded("a\\b", {{"up", R"(up{project_id="a\\b"})"}});
  // The id mixes a byte that is not valid UTF-8, a newline, a control byte, a printable letter and
  // a no-break space. Only the printable letter is written as it is; the others come out as
  // escapes.
  ExpectForwarded("\xff\n\x01é\xc2\xa0", {{"up", R"(up{project_id="\xff\n\x01é\u00a0"})"}});
  // The brace and the comment sign stay inside the quoted value, so the result is still one
  // selector and nothing of the id is read as query syntax.
  ExpectForwarded("} or vector(1) #", {{"up", R"(up{project_id="} or vector(1) #"})"}});
  // The deciding matcher is compared byte for byte with the id, so the id written in
  // escaped form counts as the same project.
  ExpectForwarded("a\"b", {{R"(up{project_id='a"b'})", R"(up{project_id="a\"b"})"}});
  // The whole value has to match: "p1 " and "p10" merely begin with the id, so the matcher is
  // added. The expected order follows the printed text, where a space sorts before the closing
  // quote and the digit 0 after it.
  ExpectForwarded("p1", {{R"(up{project_id="p1 "})", R"(up{project_id="p1 ",project_id="p1"})"},
                         {R"(up{project_id="p10"})", R"(up{project_id="p1",project_id="p10"})"}});
}

TEST(ExpressionAdjusterTest, UnrestrictedCallerLosesOnlyTheDecidingMatcher) {
  // The first "project_id" matcher goes whatever its kind, so with =~"p.*" ahead of ="p2" the
  // regex is dropped and p2 stays. A selector left with neither name nor matchers prints as
  // nothing, and its range or offset still follows: hence "rate([5m])" and the leading space in "
  // offset 5m". An empty-valued matcher such as job="" is kept.
  ExpectForwarded("", {
      {"up", "up"},
      {R"(up{project_id="p2"})", "up"},
      {R"(up{job="api",project_id="p2"})", R"(up{job="api"})"},
      {R"(up{project_id=~"p.*",project_id="p2"})", R"(up{project_id="p2"})"},
      {R"({project_id="p2",job="api"})", R"({job="api"})"},
      {R"({project_id="a",project_id="b",job="x"})", R"({job="x",project_id="b"})"},
      {R"({project_id="p2"})", ""},
      {R"({project_id="p2"} offset 5m)", " offset 5m"},
      {R"(rate({project_id="p2"}[5m]))", "rate([5m])"},
      {R"({project_id="p2",job=""})", R"({job=""})"},
      {R"(sum(up{project_id!="x"}) / count({Project_ID="y"}))", R"(sum(up) / count({Project_ID="y"}))"},
  });
}

// Every selector inside the constructs of the extended dialect is confined: behind "@" and
// offsets (also negative ones) of selectors and subqueries, in the new functions (the
// *_over_time ones like absent), under "group" and both operands of "atan2", and in
// selectors whose metric name is a keyword.
TEST(ExpressionAdjusterTest, ExtendedConstructsAreAllScoped) {
  const auto ext = expr::Dialect::Extended;
  // The printed form is normalised: timestamps get three decimals, 1h30m becomes 90m, 1m30s
  // becomes 90s, and "@" is written before the offset even when the query had them the other way
  // round. Words such as sum, group, and, start are metric names when they stand where an operand
  // is expected, so they need the matcher too.
  ExpectForwarded("p1", {
      {"up @ 1700000000", R"(up{project_id="p1"} @ 1700000000.000)"},
      {"up offset -5m @ end()", R"(up{project_id="p1"} @ end() offset -5m)"},
      {"rate(x[1h30m] @ start())", R"(rate(x{project_id="p1"}[90m] @ start()))"},
      {"max_over_time(rate(x[5m])[1h:1m30s] @ 100 offset 1m)",
       R"(max_over_time(rate(x{project_id="p1"}[5m])[1h:90s] @ 100.000 offset 1m))"},
      {"(a + b)[5m:] @ 5", R"((a{project_id="p1"} + b{project_id="p1"})[5m:] @ 5.000)"},
      {"absent_over_time(nonexistent{job=\"x\"}[5m])",
       R"(absent_over_time(nonexistent{job="x",project_id="p1"}[5m]))"},
      {"present_over_time(up[500ms])", R"(present_over_time(up{project_id="p1"}[500ms]))"},
      {"last_over_time(up[5m] offset -1m)", R"(last_over_time(up{project_id="p1"}[5m] offset -1m))"},
      {"group by (namespace) (kube_pod_info)", R"(group by(namespace) (kube_pod_info{project_id="p1"}))"},
      {"a atan2 on(x) b", R"(a{project_id="p1"} atan2 on(x) b{project_id="p1"})"},
      {"clamp(x, scalar(lo), scalar(hi))",
       R"(clamp(x{project_id="p1"}, scalar(lo{project_id="p1"}), scalar(hi{project_id="p1"})))"},
      {"histogram_fraction(0, 0.5, sum by (le) (h))",
       R"(histogram_fraction(0, 0.5, sum by(le) (h{project_id="p1"})))"},
      {"sum + group{a=\"b\"} offset 1m", R"(sum{project_id="p1"} + group{a="b",project_id="p1"} offset 1m)"},
      {"and and start @ start()", R"(and{project_id="p1"} and start{project_id="p1"} @ start())"},
  }, ext);
  // Removing the matcher leaves the time modifiers in place, even when nothing else of the
  // selector remains to print.
  ExpectForwarded("", {
      {R"(up{project_id="p2"} @ 5 offset -1m)", "up @ 5.000 offset -1m"},
      {R"({project_id="p2"} @ end())", " @ end()"},
  }, ext);
}

TEST(ExpressionAdjusterTest, UnparsableQueriesFail) {
  // Both kinds of caller are tried, because a parse error has to surface whether a matcher would
  // be added or removed.
  for (const std::string& project : {std::string("p1"), std::string()}) {
    const ExpressionAdjuster adjuster(project);
    // The last query holds a regex that does not compile. It fails for the unrestricted caller as
    // well, although that matcher would have been dropped.
    for (const char* q : {"", "up{", "   # nothing", "rate(x)", "up{project_id=~\"(\"}"}) {
      EXPECT_FALSE(adjuster.Adjust(q).ok()) << q;
    }
    // The extended dialect's constructs stay refused unless the adjuster reads that dialect.
    const ExpressionAdjuster extended(project, expr::Dialect::Extended);
    // Running the same text through both adjusters shows that the dialect alone causes the
    // refusal.
    for (const char* q : {"up @ 100", "up offset -5m", "group(up)", "rate(x[1h30m])", "a atan2 b"}) {
      EXPECT_FALSE(adjuster.Adjust(q).ok()) << q;
      EXPECT_TRUE(extended.Adjust(q).ok()) << q;
    }
    // These stay errors even in the extended dialect: "@" on an aggregation, a repeated "@" or
    // offset, start() outside "@", and a timestamp that is not finite.
    for (const char* q : {"sum(up) @ 100", "up @ 1 @ 2", "up offset 1m offset 1m", "start()", "up @ Inf"}) {
      EXPECT_FALSE(extended.Adjust(q).ok()) << q;
    }
  }
}

// A thread's scoped texts are kept and printed again: the text for one project, dialect or
// query must never be the one kept for another, whether the memo is cold, warm, or has had
// its slots replaced by many other queries.
TEST(ExpressionAdjusterTest, RepeatedQueriesKeepTheirOwnScope) {
  using D = expr::Dialect;
  struct ScopeCase {
    std::string project;
    D dialect;
    std::string query;
    std::string forwarded;
  };
  // Neighbouring cases share parts of their key. The ids p, p1 and p1x are prefixes of one
  // another, and the same query recurs under other projects and dialects, so a lookup that ignored
  // one part could return a wrong text.
  const ScopeCase cases[] = {
      {"p1", D::Classic, "up", R"(up{project_id="p1"})"},
      {"p", D::Classic, "up", R"(up{project_id="p"})"},
      {"p1x", D::Classic, "up", R"(up{project_id="p1x"})"},
      {"", D::Classic, "up", "up"},
      {"p1", D::Extended, "up", R"(up{project_id="p1"})"},
      {"p1", D::Classic, R"(up{project_id="p1"})", R"(up{project_id="p1"})"},
      {"p2", D::Classic, R"(up{project_id="p1"})", R"(up{project_id="p1",project_id="p2"})"},
      {"", D::Classic, R"(up{project_id="p1"})", "up"},
      {"p1", D::Extended, "up @ 100", R"(up{project_id="p1"} @ 100.000)"},
      {"p2", D::Extended, "up @ 100", R"(up{project_id="p2"} @ 100.000)"},
  };
  auto check = [&](const char* pass) {
    for (const ScopeCase& c : cases) {
      // A new adjuster is built for each case, so a text can be reused only through state that
      // outlives the object.
      auto out = ExpressionAdjuster(c.project, c.dialect).Adjust(c.query);
      ASSERT_TRUE(out.ok()) << pass << ": " << c.query;
      EXPECT_EQ(out.value(), c.forwarded) << pass << ": project " << c.project << ", " << c.query;
    }
  };
  check("cold");
  check("warm");
  // The same texts for many other projects: nearly every slot then holds one of them.
  for (int i = 0; i < 4096; ++i) {
    const std::string project = "q" + std::to_string(i);
    for (const char* q : {"up", R"(up{project_id="p1"})"}) {
      auto out = ExpressionAdjuster(project).Adjust(q);
      ASSERT_TRUE(out.ok());
      // The closing quote is part of the search, so q1 is not satisfied by q10. For the second
      // query the p1 matcher remains in the text beside the new one.
      ASSERT_NE(out.value().find(R"(project_id=")" + project + '"'), std::string::npos);
    }
  }
  check("after replacements");
  // A query that does not parse fails every time, for its own reason.
  const ExpressionAdjuster p1("p1");
  // The same text is sent twice, so a failure remembered from the first call may not come back as
  // a success.
  EXPECT_FALSE(p1.Adjust("up{").ok());
  EXPECT_FALSE(p1.Adjust("up{").ok());
}

// Keeps the order of the specs, which matters because the first project matcher decides. A spec
// with an invalid regex would fail at value().
expr::MatcherList Matchers(const std::vector<std::tuple<MatchKind, std::string, std::string>>& specs) {
  expr::MatcherList out;
  for (const auto& [kind, name, value] : specs) {
    out.push_back(expr::NewLabelMatcher(kind, name, value).value().view());
  }
  return out;
}

// Writes the list in its stored order, without quotes or sorting, so a matcher that moved changes
// the string. A regex on p1 reads "project_id=~p1;".
std::string Describe(const expr::MatcherList& ms) {
  std::string s;
  for (expr::MatcherView m : ms) {
    s.append(m.name()).append(expr::MatchKindText(m.kind())).append(m.value()).append(";");
  }
  return s;
}

TEST(ExpressionAdjusterTest, AdjustPayloadKeepsOrderAndAppendsAtTheEnd) {
  using K = MatchKind;
  struct PayloadCase {
    std::string project;
    std::vector<std::tuple<K, std::string, std::string>> in;
    std::string out;
  };
  // Called directly, the rule does not sort: the new matcher goes last, even after __name__. In
  // the fourth case the regex comes first and decides, so an equality is appended although one for
  // p1 is already there. The last case removes just the leading !~ matcher and leaves
  // project_id=y.
  const PayloadCase cases[] = {
      {"p1", {}, "project_id=p1;"},
      {"p1", {{K::Equal, "job", "a"}, {K::Equal, "__name__", "up"}}, "job=a;__name__=up;project_id=p1;"},
      {"p1", {{K::Equal, "project_id", "p1"}, {K::Equal, "job", "a"}}, "project_id=p1;job=a;"},
      {"p1", {{K::Regex, "project_id", "p1"}, {K::Equal, "project_id", "p1"}},
       "project_id=~p1;project_id=p1;project_id=p1;"},
      {"p1", {{K::NotEqual, "project_id", "p1"}}, "project_id!=p1;project_id=p1;"},
      {"p1", {{K::NotRegex, "project_id", "p2"}}, "project_id!~p2;project_id=p1;"},
      {"", {}, ""},
      {"", {{K::Equal, "job", "a"}}, "job=a;"},
      {"", {{K::NotRegex, "project_id", "x"}, {K::Equal, "job", "a"}, {K::Equal, "project_id", "y"}},
       "job=a;project_id=y;"},
  };
  for (const auto& c : cases) {
    const ExpressionAdjuster adjuster(c.project);
    EXPECT_EQ(Describe(adjuster.adjustPayload(Matchers(c.in))), c.out) << "project " << c.project;
  }
}

}  // namespace
}  // namespace scopegate
