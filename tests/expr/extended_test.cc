// The extended dialect: the promtool-checked table of decisions and printed forms, the
// trees behind the new constructs, and agreement with the classic dialect wherever both
// accept a query.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "expr/parse.h"
#include "expr/print.h"
#include "tests/expr/extended_cases.h"

namespace scopegate::expr {
namespace {

using testing::kExtendedCases;

TEST(ExtendedTest, DecidesAndPrintsLikeTheTable) {
  for (const auto& c : kExtendedCases) {
    auto parsed = ParseQuery(c.query, Dialect::Extended);
    if (c.printed == nullptr) {
      EXPECT_FALSE(parsed.ok()) << c.query << " parsed as " << PrintQuery(*parsed.value());
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.query << ": " << parsed.error();
    EXPECT_EQ(PrintQuery(*parsed.value()), c.printed) << c.query;
  }
  for (const char* q : testing::kRefusedThoughPrometheusAccepts) {
    EXPECT_FALSE(ParseQuery(q, Dialect::Extended).ok()) << q;
  }
}

// Where the classic dialect accepts a query too, both read it the same way.
TEST(ExtendedTest, AgreesWithClassicWhereBothAccept) {
  int both = 0;
  for (const auto& c : kExtendedCases) {
    auto classic = ParseQuery(c.query);
    if (!classic.ok() || c.printed == nullptr) continue;
    ++both;
    EXPECT_EQ(PrintQuery(*classic.value()), c.printed) << c.query;
  }
  EXPECT_GT(both, 10);
}

template <class Kind>
const Kind& Root(const ParseResult& r) {
  return std::get<Kind>(r.value()->node);
}

TEST(ExtendedTest, ModifiersAreFieldsOfTheirSelectorOrSubquery) {
  const auto at = ParseQuery("foo @ -1.0005 offset -90s", Dialect::Extended);
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_EQ(Root<InstantSelector>(at).at.kind, AtModifier::Kind::Timestamp);
  EXPECT_EQ(Root<InstantSelector>(at).at.timestampMs, -1001);  // rounded half away from zero
  EXPECT_EQ(Root<InstantSelector>(at).offset, std::chrono::seconds(-90));

  const auto range = ParseQuery("foo[1h30m] @ end()", Dialect::Extended);
  ASSERT_TRUE(range.ok()) << range.error();
  EXPECT_EQ(Root<RangeSelector>(range).at.kind, AtModifier::Kind::End);
  EXPECT_EQ(Root<RangeSelector>(range).range, std::chrono::minutes(90));

  // A subquery binds to the operand before it; the @ after it is the subquery's.
  const auto sub = ParseQuery("foo @ 5 [1h:1ms] @ start()", Dialect::Extended);
  ASSERT_TRUE(sub.ok()) << sub.error();
  const auto& q = Root<Subquery>(sub);
  EXPECT_EQ(q.at.kind, AtModifier::Kind::Start);
  EXPECT_EQ(q.step, std::chrono::milliseconds(1));
  EXPECT_EQ(std::get<InstantSelector>(q.inner->node).at.timestampMs, 5000);
}

TEST(ExtendedTest, NewOperatorsAndKeywordMetricNames) {
  const auto chain = ParseQuery("a + b atan2 c ^ d", Dialect::Extended);
  ASSERT_TRUE(chain.ok()) << chain.error();
  const auto& add = Root<BinaryOperation>(chain);
  EXPECT_EQ(add.op, BinaryOperator::Add);
  const auto& atan2 = std::get<BinaryOperation>(add.rhs->node);
  EXPECT_EQ(atan2.op, BinaryOperator::Atan2);
  EXPECT_EQ(std::get<BinaryOperation>(atan2.rhs->node).op, BinaryOperator::Pow);

  const auto group = ParseQuery("group without (a) (x)", Dialect::Extended);
  ASSERT_TRUE(group.ok()) << group.error();
  EXPECT_EQ(Root<Aggregation>(group).op, AggregationOp::Group);
  EXPECT_FALSE(Root<Aggregation>(group).param);

  // A keyword standing as a metric name keeps its letter case, as Prometheus does.
  const auto sum = ParseQuery("Sum offset 1m", Dialect::Extended);
  ASSERT_TRUE(sum.ok()) << sum.error();
  EXPECT_EQ(Root<InstantSelector>(sum).metricName, "Sum");
  const MatcherList& matchers = Root<InstantSelector>(sum).matchers;
  EXPECT_EQ((*std::next(matchers.begin(), matchers.size() - 1)).value(), "Sum");
}

TEST(ExtendedTest, ClassicDialectStaysAsItWas) {
  for (const char* q : {"foo offset -5m", "x[1h30m]", "x[5ms]", "group(x)", "a atan2 b", "foo @ 1",
                        "last_over_time(x[5m])", "pi()", "count", "and and and", "start @ start()"}) {
    EXPECT_FALSE(ParseQuery(q).ok()) << q;
    EXPECT_TRUE(ParseQuery(q, Dialect::Extended).ok()) << q;
  }
  // The classic reading of a subquery after a chain, which Prometheus 2.42 does not share.
  EXPECT_TRUE(ParseQuery("a + (b)[1h:]").ok());
  EXPECT_TRUE(ParseQuery("sum by (inf) (x)").ok());
  EXPECT_FALSE(ParseQuery("a + (b)[1h:]", Dialect::Extended).ok());
  EXPECT_FALSE(ParseQuery("sum by (inf) (x)", Dialect::Extended).ok());
}

}  // namespace
}  // namespace scopegate::expr
