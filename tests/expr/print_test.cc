// Canonical text of parsed queries: each case is a query as a client writes it and the
// exact text the gateway forwards.
#include <gtest/gtest.h>

#include "expr/parse.h"
#include "expr/print.h"

namespace scopegate::expr {
namespace {

// One row of the tables below. Both members point at string literals, which live as long as the
// program, so copying rows into the parameter list copies pointers and leaves nothing to free.
struct Case {
  // Raw literals keep escapes such as \x41 for the query parser, while a plain literal such as
  // "`a\nb`" puts a real line feed into the query.
  const char* written;
  const char* printed;
};

// The fixture holds no state: each row runs as its own test, so a failing query does not stop the
// rows after it.
class PrintTest : public ::testing::TestWithParam<Case> {};

// Test names carry just the suite and a row index, so a row inserted mid-table renumbers those
// after it; the messages name the query instead.
TEST_P(PrintTest, PrintsCanonicalText) {
  const Case& c = GetParam();
  auto parsed = ParseQuery(c.written);
  // ASSERT ends the test here on a refused query, before the next line reads a tree that does not
  // exist.
  ASSERT_TRUE(parsed.ok()) << c.written << ": " << parsed.error();
  // The whole text is compared, so spacing, quoting and matcher order all count.
  EXPECT_EQ(PrintQuery(*parsed.value()), c.printed) << c.written;
}

// Durations print in the largest unit that divides them: 300s gives 5m, 120m gives 2h. Empty label
// lists are dropped where they change nothing, as in "sum by ()" or a bare "ignoring()", but
// "without ()" and "on ()" stay because they group and match differently from having no clause.
INSTANTIATE_TEST_SUITE_P(WorkedExamples, PrintTest, ::testing::ValuesIn(std::vector<Case>{
    {"up", "up"},
    {R"(up{job="api",instance=~'web.*'})", R"(up{instance=~"web.*",job="api"})"},
    {R"({__name__="up",job="api"})", R"({__name__="up",job="api"})"},
    {"up{} offset 120m", "up offset 2h"},
    {"rate(requests_total[300s] offset 1d)", "rate(requests_total[5m] offset 1d)"},
    {"max_over_time(deriv(x[5m])[1h:60s])", "max_over_time(deriv(x[5m])[1h:1m])"},
    {"x[7d:] offset 1w", "x[1w:] offset 1w"},
    {"SUM(x) BY (job, instance)", "sum by(job, instance) (x)"},
    {"sum without () (x)", "sum without() (x)"},
    {"sum by () (x)", "sum(x)"},
    {"topk by (job) (5, x)", "topk by(job) (5, x)"},
    {"count_values('v', x)", R"(count_values("v", x))"},
    {"a+b*c", "a + b * c"},
    {"(a+b)*c", "(a + b) * c"},
    {"a > BOOL 0.5", "a > bool 0.5"},
    {"a * ON (x) GROUP_LEFT b", "a * on(x) group_left() b"},
    {"a * ignoring() group_right(y) b", "a * ignoring() group_right(y) b"},
    {"a + ignoring () b", "a + b"},
    {"a and on () b", "a and on() b"},
    {"1 + ignoring() group_left x", "1 + x"},
    {"- -1", "1"},
    {"-(a + b)", "-(a + b)"},
    {"+x", "+x"},
    {"1e6 * 0x1F * .5", "1e+06 * 31 * 0.5"},
    {"-Inf", "-Inf"},
    {"time()", "time()"},
    {R"(label_join(up, "a", ",", "b", "c"))", R"(label_join(up, "a", ",", "b", "c"))"},
    {R"(up{path='say "hi"'})", R"(up{path="say \"hi\""})"},
}));

// Most rows sit on a boundary. 90m is no whole number of hours and stays, 364d is 52 * 7 days and
// gives 52w, and 365d gives 1y. A leading zero reads as octal if the digits allow it: 010 is 8, 08
// falls back to decimal 8, and 010.5 is 10.5. Twenty nines exceed 64 bits and print as the double
// 1e+20, while 1e-400 underflows to 0.
INSTANTIATE_TEST_SUITE_P(EdgeCases, PrintTest, ::testing::ValuesIn(std::vector<Case>{
    {"up{}", "up"},
    {R"({job!=""})", R"({job!=""})"},
    {R"({job="a",})", R"({job="a"})"},
    {R"({__name__="up"}[5m])", R"({__name__="up"}[5m])"},
    {"sum(x) by (a)", "sum by(a) (x)"},
    {"a + (b)[1h:]", "a + (b)[1h:]"},
    {"x[1h:] offset 1d", "x[1h:] offset 1d"},
    {"x[90m]", "x[90m]"},
    {"x[60m]", "x[1h]"},
    {"x[1h:5m]", "x[1h:5m]"},
    {"x[364d]", "x[52w]"},
    {"x[365d]", "x[1y]"},
    {"x[14d]", "x[2w]"},
    {"010", "8"},
    {"08", "8"},
    {"010.5", "10.5"},
    {"99999999999999999999", "1e+20"},
    {"Inf", "+Inf"},
    {"nan", "NaN"},
    {"-nan", "NaN"},
    {"-0", "-0"},
    {"0.1+0.2", "0.1 + 0.2"},
    {"1e-400", "0"},
    {R"('\x41')", R"("A")"},
    {R"("\xff")", R"("\xff")"},
    {"`a\nb`", R"("a\nb")"},
    {"`a\\b`", R"("a\\b")"},
    {"1 == bool 2", "1 == bool 2"},
    {"SUM(x)", "sum(x)"},
    // Keywords and number words are plain label names inside braces and label lists.
    {R"(x{on="1",by="2",Inf="3"})", R"(x{Inf="3",by="2",on="1"})"},
    {"sum by (inf, nan, offset) (x)", "sum by(inf, nan, offset) (x)"},
    // Sorting is by the whole matcher text: '0' sorts before '='.
    {R"(x{a="1",a0="2"})", R"(x{a0="2",a="1"})"},
    {R"(x{a!="1",a="2"})", R"(x{a!="1",a="2"})"},
    // ... including the closing quote and escapes as written: '"' sorts before 'y', an
    // escaped tab after '[' though the tab itself sorts before it, \x01 before 'é'.
    {R"(x{a="xy",a="x"})", R"(x{a="x",a="xy"})"},
    {R"(x{b="c",a="\t",a="["})", R"(x{a="[",a="\t",b="c"})"},
    {R"(x{a="é",a="\x01"})", R"(x{a="\x01",a="é"})"},
    {R"(x{a="\t",a="\n"})", R"(x{a="\n",a="\t"})"},
    // In order but for the last one; in order with equal neighbours.
    {R"(x{a="1",b="2",c="3",b="1"})", R"(x{a="1",b="1",b="2",c="3"})"},
    {R"(x{a="1",a="1",b="2"})", R"(x{a="1",a="1",b="2"})"},
    {"foo:bar", "foo:bar"},
    {"foo offset 5m[1h:]", "foo offset 5m[1h:]"},
    {"-(a)[1h:]", "-(a)[1h:]"},
    {"(a + b)[1h:] offset 5m", "(a + b)[1h:] offset 5m"},
    {"-a ^ 2", "-a ^ 2"},
    {"2 ^ 3 ^ 2", "2 ^ 3 ^ 2"},
    {"hour()", "hour()"},
    {R"(label_join(x, "a", ","))", R"(label_join(x, "a", ","))"},
    {R"({__name__="up"})", R"({__name__="up"})"},
    {"round(x, 5)", "round(x, 5)"},
    {"a # comment\n + b", "a + b"},
    {"{job=~\".+\"}", "{job=~\".+\"}"},
    {"a * on(x) group_left (y) b", "a * on(x) group_left(y) b"},
    {"a * ignoring(x) group_left(x) b", "a * ignoring(x) group_left(x) b"},
    {"a == bool b", "a == bool b"},
    {"quantile(0.9, x)", "quantile(0.9, x)"},
    {"rate((x[5m]))", "rate((x[5m]))"},
    {R"(x{a="\u00e9\U0001F600"})", R"(x{a="é😀"})"},
}));

}  // namespace
}  // namespace scopegate::expr
