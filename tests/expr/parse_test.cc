// What the parser refuses, and the trees it builds where the text form does not show them.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>
#include <string>
#include <string_view>
#include <variant>

#include "expr/parse.h"
#include "expr/print.h"
#include "expr/regex_check.h"

namespace scopegate::expr {
namespace {

std::vector<std::string> Names(const LabelList& labels) { return {labels.begin(), labels.end()}; }

// Every listed text becomes a test of its own that runs the one body below, so a failure names a
// single query and the others still run.
class RejectTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RejectTest, Fails) {
  auto parsed = ParseQuery(GetParam());
  // The streamed message is evaluated only when the assertion fails, so value() is read only if
  // there is a tree to print.
  ASSERT_FALSE(parsed.ok()) << GetParam() << " parsed as " << PrintQuery(*parsed.value());
  EXPECT_FALSE(parsed.error().empty());
}

// Texts that break down at the level of tokens and brackets. A text of only blanks or comments
// counts as empty, a duration alone is no expression, and a line break inside single quotes leaves
// the string unfinished.
INSTANTIATE_TEST_SUITE_P(Tokens, RejectTest, ::testing::Values(
    "", "   ", "# only a comment", " \n# c\n ",
    "up{", "up}", "(up", "up)", "x[5m", "rate(x[5m]",
    "a = b", "a =~ b", "a !~ b", "!a", "a ! b", "$", "a @ 100", "up{job=\"a\"} @ 100",
    "5m", "1a", "1_000", "0x", "0xg", "1e", "1.5.3", ".", "0b101", "0o17",
    "x[5m[1m]]", "x{a{}}", "x[1m:1m:1m]", "x[1m::]", "x[ 5 ]",
    "\"abc", "'abc\n'", "`abc"));

// A selector needs at least one matcher that refuses the empty value. {job!~".+"} does not
// qualify, because .+ does not match the empty value and the negation therefore accepts it. A
// metric name before the braces also rules out a __name__ matcher inside them.
INSTANTIATE_TEST_SUITE_P(Selectors, RejectTest, ::testing::Values(
    "{}", "{job=\"\"}", "{job=~\".*\"}", "{job!~\".+\"}", "{job=\"\",x=~\"a?\"}",
    "up{__name__=\"x\"}", "up{__name__=~\"x\"}", "up{__name__!=\"x\"}",
    "{job=\"a\" instance=\"b\"}", "{,}", "{job=\"a\",,}", "{job}", "{job=}", "{job=b}",
    "{job:x=\"a\"}", "{1a=\"b\"}", "{job=~\"(\"}", "{job!~\"[\"}",
    "count", "sum", "offset", "by", "bool", "on", "and"));

// Clauses in the wrong place, repeated or with bad operands. Durations here take one whole number
// and one unit, so 1h30m and 1.5h fail, and zero is refused for ranges, steps and offsets. The
// count 9999999999999999999 is larger than a signed 64-bit integer can hold.
INSTANTIATE_TEST_SUITE_P(Structure, RejectTest, ::testing::Values(
    "sum(x) by (a) without (b)", "sum by (a) (x) by (b)", "sum by (a:b) (x)", "sum by (a,) (x)",
    "sum by a (x)", "sum(x, y)", "topk(x)", "sum()", "x y", "1 2", "(a)(b)",
    "x[5m][10m]", "x[5m:][10m:]", "(a)[1h:] + b", "(a)[5m]", "rate(x)[5m]", "1[5m]",
    "foo offset -5m", "foo offset 0s", "foo offset 5", "sum(foo) offset 5m", "(foo) offset 5m",
    "foo offset 5m offset 5m", "x[0s]", "x[0m:]", "x[1h:0s]",
    "x[1h30m]", "x[5ms]", "x[1.5h]", "x[5M]", "x[-5m]", "foo offset 1h30m",
    "x[9999999999999999999y]", "foo offset 300000y",
    "a * group_left b", "a * on(x) group_left(x) b", "a * on(x, y) group_right(y) b",
    "a + bool b", "a and bool b", "a on(x) + b",
    "a * on(x) group_left (y + z)"));

// Well-formed texts whose operand types do not fit. Comparing two scalars needs bool, set
// operators need a vector on both sides and take no group clause, and a subquery needs an instant
// vector inside.
INSTANTIATE_TEST_SUITE_P(Types, RejectTest, ::testing::Values(
    "1 == 2", "1 < 2", "(1 > 2)", "a and 1", "1 or a", "1 unless 2",
    "a and on(x) group_left b", "a or ignoring(x) group_right(y) b", "1 + on(x) b", "a + ignoring(y) 1",
    "\"a\" + 1", "x[5m] + 1", "-x[5m]", "-\"a\"", "sum(x[5m])", "sum(1)", "topk(x, y)",
    "count_values(1, x)", "quantile(\"a\", x)", "rate(x)", "rate(x[5m:]) + rate(1)",
    "sort(x, y)", "label_join(x, \"a\")", "label_join(x, \"a\", \",\", 1)", "time(1)",
    "hour(x, y)", "round(x, 1, 2)", "abs()", "histogram_quantile(x, 0.9)", "vector(x)",
    "scalar(1)", "x[5m:] offset 5m + 1", "1[5m:]", "(1)[5m:]", "\"s\"[5m:]", "-1[5m:]"));

INSTANTIATE_TEST_SUITE_P(Vocabulary, RejectTest, ::testing::Values(
    "Rate(x[5m])", "foo:bar(x)", "group(x)", "atan2(a, b)", "a atan2 b",
    "absent_over_time(x[5m])", "unknown_fn(x)", "sum_over_time(x[1h30m])",
    "1e400", "-1e400", "0x1.8", "0xFFFFFFFFFFFFFFFFF",
    "\"\\q\"", "'\\\"'", "\"\\'\"", "\"\\400\"", "\"\\12\"", "\"\\x4\"", "\"\\u12\"",
    "\"\\ud800\"", "\"\\U00110000\"", "\"\\c\"", "\"\xff\"", "`\xc3`", "'\xed\xa0\x80'"));

struct NumberCase {
  const char* text;
  double value;
};

TEST(ParseTest, ReadsNumbersTheWayGoDoes) {
  // A leading zero means octal if the rest allows it: 010 is 8, but 08 and 010.5 are read as
  // decimal. Underflow is no error, unlike overflow: 1e-400 becomes 0, and 3e-324 rounds to the
  // smallest positive double.
  const NumberCase cases[] = {
      {"010", 8},  {"08", 8},     {"0x1F", 31}, {"0X1f", 31},         {"010.5", 10.5},
      {"1e3", 1000}, {"5.", 5},   {".5", 0.5},  {"1.e2", 100},        {"99999999999999999999", 1e20},
      {"0777777777777777777777777", 7.77777777777777777777777e23},  // octal overflow falls back to decimal
      {"9223372036854775807", 9223372036854775807.0}, {"1e-400", 0}, {"3e-324", 5e-324},
  };
  for (const auto& c : cases) {
    auto parsed = ParseQuery(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    const auto* n = std::get_if<NumberConstant>(&parsed.value()->node);
    ASSERT_NE(n, nullptr) << c.text;
    EXPECT_EQ(n->value, c.value) << c.text;
  }
  for (const char* text : {"Inf", "iNF", "+inf", "NaN", "nan", "-nan"}) {
    auto parsed = ParseQuery(text);
    ASSERT_TRUE(parsed.ok()) << text;
    // std::get throws on any other node, so this also shows that a sign before a number is folded
    // into the constant.
    const double v = std::get<NumberConstant>(parsed.value()->node).value;
    EXPECT_TRUE(std::isinf(v) || std::isnan(v)) << text;
  }
  // -0.0 == 0.0 holds, so only the sign bit can show that the minus was kept.
  EXPECT_TRUE(std::signbit(std::get<NumberConstant>(ParseQuery("-0").value()->node).value));
  // Three minus signs and a plus leave one negation.
  EXPECT_EQ(std::get<NumberConstant>(ParseQuery("- -+-1").value()->node).value, -1);
}

TEST(ParseTest, ReadsStringEscapes) {
  // Raw literals hand the backslashes to the parser untouched. The octal case is given its length,
  // 3, because its second byte is NUL. Inside backquotes nothing is an escape: backslash and n
  // stay two characters, and the line break and carriage return are kept.
  const std::pair<const char*, std::string> cases[] = {
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"('\'')", "'"},
      {R"('\x41')", "A"},
      {R"("\xff")", "\xff"},
      {R"("\101\000\377")", std::string("A\0\xff", 3)},
      {R"("\u00e9")", "\xc3\xa9"},
      {R"("\U0001F600")", "\xf0\x9f\x98\x80"},
      {"`a\\n\nb\r`", "a\\n\nb\r"},
      {"\"tab\there\r\"", "tab\there\r"},
      {"\"é\"", "é"},
  };
  for (const auto& [text, want] : cases) {
    auto parsed = ParseQuery(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    EXPECT_EQ(std::get<StringConstant>(parsed.value()->node).value, want) << text;
  }
}

TEST(ParseTest, KeepsMatchersInWrittenOrderWithMetricNameLast) {
  auto parsed = ParseQuery(R"(up{zone="b",job=~"a.*"})");
  ASSERT_TRUE(parsed.ok());
  const auto& s = std::get<InstantSelector>(parsed.value()->node);
  EXPECT_EQ(s.metricName, "up");
  // Copied to a vector for indexed access; its size is checked along with the list's own count.
  const std::vector<MatcherView> m(s.matchers.begin(), s.matchers.end());
  ASSERT_EQ(m.size(), 3u);
  ASSERT_EQ(s.matchers.size(), 3u);
  EXPECT_EQ(m[0].name(), "zone");
  EXPECT_EQ(m[1].name(), "job");
  EXPECT_EQ(m[1].kind(), MatchKind::Regex);
  EXPECT_EQ(m[2].name(), "__name__");
  EXPECT_EQ(m[2].kind(), MatchKind::Equal);
  EXPECT_EQ(m[2].value(), "up");
}

// A generated selector of many matchers is read into a list sized once, packed into no more
// than its text, with room for the metric name's matcher and the project's, whatever its
// strings and comments hold.
TEST(ParseTest, LongMatcherListsAreSizedOnce) {
  const std::string long_value(300, 'x');  // sizes over 127 bytes pack in two bytes
  // The comma and brace inside this value would mislead a count of matchers that ignored quotes.
  std::string text = R"(up{l0="a,}")";
  for (int i = 1; i < 1200; ++i) {  // a list that doubled its way would end at 25,088 bytes
    // Every hundredth value is long, l100 to l1100, so 11 matchers need the wider size.
    text += ",l" + std::to_string(i) + "=\"" + (i % 100 == 0 ? long_value : "v") + "\"";
  }
  // The list ends in a comma, and the comment's own brace must not close it; the one after the
  // line break does.
  text += ", # a comment, with commas, }\n}";
  auto parsed = ParseQuery(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  auto& s = std::get<InstantSelector>(parsed.value()->node);
  const std::vector<MatcherView> m(s.matchers.begin(), s.matchers.end());
  // l0 to l1199 make 1,200, and the metric name adds one.
  ASSERT_EQ(m.size(), 1201u);
  EXPECT_EQ(m[0].value(), "a,}");
  EXPECT_EQ(m[900].value(), long_value);
  EXPECT_EQ(m[1199].name(), "l1199");
  EXPECT_EQ(m[1200].name(), "__name__");
  // A short matcher packs into three bytes beyond its name and value, while its text spends four
  // on comma, equals sign and quotes.
  EXPECT_LE(s.matchers.bytes(), text.size());
  const size_t capacity = s.matchers.capacity();
  EXPECT_LT(capacity, s.matchers.bytes() * 5 / 4);  // not doubled on the way
  const LabelMatcher project = NewLabelMatcher(MatchKind::Equal, "project_id", "p1").value();
  s.matchers.push_back(project.view());
  // An unchanged capacity proves that room for one more matcher was set aside while parsing.
  EXPECT_EQ(s.matchers.capacity(), capacity);
}

TEST(ParseTest, RegexMatchersAreAnchored) {
  auto parsed = ParseQuery(R"({job=~"web|api"})");
  ASSERT_TRUE(parsed.ok());
  const MatcherView m = *std::get<InstantSelector>(parsed.value()->node).matchers.begin();
  EXPECT_TRUE(m.Matches("web"));
  EXPECT_TRUE(m.Matches("api"));
  EXPECT_FALSE(m.Matches("webapi"));
  EXPECT_FALSE(m.Matches("xweb"));
  EXPECT_FALSE(m.Matches(""));
  // Negation applies to the whole-value match: "ab" is not all a's and so is accepted, "aa" is
  // refused.
  auto nm = NewLabelMatcher(MatchKind::NotRegex, "job", "a+");
  ASSERT_TRUE(nm.ok());
  EXPECT_TRUE(nm.value().Matches("ab"));
  EXPECT_FALSE(nm.value().Matches("aa"));
  EXPECT_FALSE(NewLabelMatcher(MatchKind::Regex, "job", "(").ok());
  // Only the regex kinds compile their value; for Equal a lone parenthesis is plain text.
  EXPECT_TRUE(NewLabelMatcher(MatchKind::Equal, "job", "(").ok());
}

// A pattern beyond the memory budget, or too long to parse within it, fails like any
// pattern that does not compile; outcomes taken from the per-thread cache are the same as
// fresh ones, on any thread and after eviction.
TEST(ParseTest, RegexBudgetAndCache) {
  const auto repeat = [](std::string_view unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.append(unit);
    return s;
  };
  const std::string too_large = ": pattern too large - compile failed";
  // The first pattern is only 1,100 characters long but asks for 100,000 repetitions, so it fails
  // on memory; the second is one character over the length limit. Both must give the same message.
  for (const std::string& p : {repeat("[a-z]{1000}", 100), std::string(kMaxRegexLength + 1, 'a')}) {
    auto m = NewLabelMatcher(MatchKind::Regex, "job", p);
    ASSERT_FALSE(m.ok()) << p.size();
    EXPECT_EQ(m.error(), "invalid regular expression \"" + p + "\"" + too_large);
  }
  // A tenth of the repetitions fits, and a pattern of exactly kMaxRegexLength is still allowed.
  for (const std::string& p : {repeat("[a-z]{1000}", 10), std::string(kMaxRegexLength, 'a')}) {
    EXPECT_TRUE(NewLabelMatcher(MatchKind::Regex, "job", p).ok()) << p.size();
  }

  // Folds either outcome into one string, so accepted and refused queries are compared in the same
  // way.
  const auto check = [](const std::string& q) {
    auto parsed = ParseQuery(q);
    return parsed.ok() ? PrintQuery(*parsed.value()) : "error: " + parsed.error();
  };
  // The set mixes patterns that compile with one that does not, and uses a* under both =~ and !~,
  // so a cached outcome must not carry over from one kind to the other.
  const std::string queries[] = {
      R"(up{job=~"web|api",env!~"dev.*"})", R"(up{job=~"(",env="a"})", R"({job=~"a*"})",
      R"({job!~"a*"})", R"({job=~"a*",x="1"})",
  };
  std::vector<std::string> first;
  for (const std::string& q : queries) first.push_back(check(q));
  // a* matches the empty value, so =~ leaves the selector too broad while !~ excludes the empty
  // value and passes.
  EXPECT_EQ(first[2], R"(error: selector needs a matcher that does not match the empty value at position 0)");
  EXPECT_EQ(first[3], R"({job!~"a*"})");
  const auto again = [&] {
    for (size_t i = 0; i < std::size(queries); ++i) EXPECT_EQ(check(queries[i]), first[i]) << queries[i];
  };
  again();
  // A new thread starts with a cache of its own, so these outcomes are worked out afresh.
  std::thread(again).join();
  // Distinct patterns push the earlier ones out of this thread's cache before the next comparison.
  for (int i = 0; i < 2000; ++i) check("up{job=~\"x" + std::to_string(i) + "\"}");
  again();
  auto m = NewLabelMatcher(MatchKind::NotRegex, "job", "web|api");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m.value().Matches("web"));
  EXPECT_TRUE(m.value().Matches("webapi"));
  EXPECT_TRUE(m.value().Matches(""));
}

TEST(ParseTest, GroupsByPrecedence) {
  // a - b - c groups from the left, 2 ^ 3 ^ 2 from the right, and or binds loosest.
  auto left = ParseQuery("a - b - c");
  ASSERT_TRUE(left.ok());
  const auto& outer = std::get<BinaryOperation>(left.value()->node);
  EXPECT_TRUE(std::holds_alternative<BinaryOperation>(outer.lhs->node));
  EXPECT_TRUE(std::holds_alternative<InstantSelector>(outer.rhs->node));

  auto right = ParseQuery("2 ^ 3 ^ 2");
  ASSERT_TRUE(right.ok());
  const auto& pow = std::get<BinaryOperation>(right.value()->node);
  EXPECT_TRUE(std::holds_alternative<NumberConstant>(pow.lhs->node));
  EXPECT_TRUE(std::holds_alternative<BinaryOperation>(pow.rhs->node));

  auto mixed = ParseQuery("a or b and c unless d > e + f * g ^ h");
  ASSERT_TRUE(mixed.ok());
  const auto* node = &std::get<BinaryOperation>(mixed.value()->node);
  // Follows the right operands down. "and" and "unless" share a level and group from the left, so
  // "b and c" is the left operand of "unless" and And is not met on this path.
  for (BinaryOperator want : {BinaryOperator::Or, BinaryOperator::Unless, BinaryOperator::Gtr,
                              BinaryOperator::Add, BinaryOperator::Mul, BinaryOperator::Pow}) {
    EXPECT_EQ(node->op, want);
    // The right side of the power is the plain selector h, on which std::get would throw.
    if (want == BinaryOperator::Pow) break;
    node = &std::get<BinaryOperation>(node->rhs->node);
  }

  // A sign binds tighter than every binary operator.
  auto neg = ParseQuery("-a ^ 2");
  ASSERT_TRUE(neg.ok());
  EXPECT_TRUE(std::holds_alternative<UnaryOperation>(std::get<BinaryOperation>(neg.value()->node).lhs->node));
}

TEST(ParseTest, BuildsMatchingClauses) {
  auto parsed = ParseQuery("a * on(x) group_right(y, z) b");
  ASSERT_TRUE(parsed.ok());
  const auto& b = std::get<BinaryOperation>(parsed.value()->node);
  ASSERT_TRUE(b.matching.has_value());
  // group_right puts the many side on the right, hence one to many; the labels in its brackets go
  // to include.
  EXPECT_EQ(b.matching->cardinality, Cardinality::OneToMany);
  EXPECT_TRUE(b.matching->on);
  EXPECT_EQ(Names(b.matching->labels), std::vector<std::string>{"x"});
  EXPECT_EQ(Names(b.matching->include), (std::vector<std::string>{"y", "z"}));

  auto set = ParseQuery("a and b");
  ASSERT_TRUE(set.ok());
  // A set operator has a matching even when no clause is written.
  EXPECT_EQ(std::get<BinaryOperation>(set.value()->node).matching->cardinality, Cardinality::ManyToMany);

  auto scalar = ParseQuery("1 * on() group_left(y) b");
  ASSERT_TRUE(scalar.ok());
  // With a scalar operand an empty on() is accepted and the whole clause dropped, whereas on(x)
  // with a label is refused, as in the Types list.
  EXPECT_FALSE(std::get<BinaryOperation>(scalar.value()->node).matching.has_value());
}

TEST(ParseTest, SubqueryAfterChainTakesTheWholeChain) {
  auto parsed = ParseQuery("a + (b)[1h:] offset 5m");
  ASSERT_TRUE(parsed.ok());
  const auto& sq = std::get<Subquery>(parsed.value()->node);
  EXPECT_TRUE(std::holds_alternative<BinaryOperation>(sq.inner->node));
  EXPECT_EQ(sq.offset, std::chrono::minutes(5));
  EXPECT_EQ(sq.range, std::chrono::hours(1));
  // Zero stands for a step left out. It cannot be confused with a written one, because [1h:0s] is
  // refused.
  EXPECT_EQ(sq.step.count(), 0);
  EXPECT_EQ(parsed.value()->type(), ExprType::RangeVector);
}

TEST(ParseTest, ExpressionTypes) {
  // One vector operand is enough to make an arithmetic result a vector; sign and parentheses leave
  // the type as it is.
  const std::pair<const char*, ExprType> cases[] = {
      {"1 + 2", ExprType::Scalar},         {"1 + a", ExprType::InstantVector},
      {"x[5m]", ExprType::RangeVector},    {"x[5m:]", ExprType::RangeVector},
      {"\"s\"", ExprType::String},         {"-(1)", ExprType::Scalar},
      {"scalar(x)", ExprType::Scalar},     {"(x[5m])", ExprType::RangeVector},
      {"1 == bool 2", ExprType::Scalar},   {"sum(x)", ExprType::InstantVector},
  };
  for (const auto& [text, type] : cases) {
    auto parsed = ParseQuery(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(parsed.value()->type(), type) << text;
  }
}

// `levels` nested copies of open + ... + close around `inner`.
std::string Nest(int levels, std::string_view open, std::string_view inner,
                 std::string_view close) {
  std::string s;
  s.reserve(levels * (open.size() + close.size()) + inner.size());
  for (int i = 0; i < levels; ++i) s.append(open);
  s.append(inner);
  for (int i = 0; i < levels; ++i) s.append(close);
  return s;
}

// `n` operands joined by `op`: a flat chain, however deep its tree.
std::string Chain(int n, std::string_view operand, std::string_view op) {
  std::string s(operand);
  // The first operand is already in place, so n operands get n - 1 operators.
  for (int i = 1; i < n; ++i) s.append(op).append(operand);
  return s;
}

// Runs `f` on a new thread with a stack of `bytes`.
void RunOnStack(size_t bytes, const std::function<void()>& f) {
  // The stack size has to be set before the thread starts, which std::thread offers no way to do.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // Without captures the lambda converts to the plain function pointer pthread_create takes; f
  // travels through the void pointer instead.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  // The thread uses the caller's f by address, so this must not return before the thread has
  // ended.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

void ExpectTooDeep(const std::string& q) {
  auto parsed = ParseQuery(q);
  // Only the start is shown, since these queries can run to hundreds of thousands of characters.
  ASSERT_FALSE(parsed.ok()) << q.substr(0, 20);
  EXPECT_NE(parsed.error().find("query nested too deeply"), std::string::npos) << parsed.error();
}

// Written nesting is bounded in every recursive form: kMaxNesting levels parse and print back,
// one more fails cleanly like any other refused text, and far more does not exhaust the stack.
// The stack is large enough for the sanitizers' frames too (about 500 bytes a level without).
TEST(ParseTest, BoundsWrittenNesting) {
  RunOnStack(256 << 20, [] {
    const struct {
      std::string_view open, close;
      int levels;  // of nesting per copy
    } forms[] = {
        {"(", ")", 1}, {"abs(", ")", 1}, {"sum(", ")", 1}, {"-", "", 1}, {"topk(1, ", ")", 1},
        {"label_replace(", R"(, "a", "b", "c", "d"))", 1}, {"(a or ", ")", 1},
        {"max_over_time((", ")[1m:])", 3},
    };
    for (const auto& f : forms) {
      // The division rounds down, so this many copies stay within the bound and one more goes past
      // it, also for the form that counts three levels.
      const int most = kMaxNesting / f.levels;
      const std::string at_bound = Nest(most, f.open, "a", f.close);
      auto parsed = ParseQuery(at_bound);
      ASSERT_TRUE(parsed.ok()) << f.open << ": " << parsed.error();
      // The forms are spelled just as the printer writes them, so the printed text can be compared
      // with the input directly.
      EXPECT_EQ(PrintQuery(*parsed.value()), at_bound) << f.open;
      for (const int levels : {most + 1, 100000}) ExpectTooDeep(Nest(levels, f.open, "a", f.close));
    }
    // Nothing closes these parentheses, yet the error must be about depth: the bound is hit before
    // the end of the text is reached.
    ExpectTooDeep(std::string(100000, '('));
  });
}

// On a thread whose stack cannot hold the deepest nesting, the parser stops where the stack
// runs short and refuses the query like any other.
TEST(ParseTest, DeepNestingFailsCleanlyOnASmallStack) {
  // 1 MiB, against 256 MiB in the test above, where this same depth is accepted. The refusal
  // therefore comes from the stack and not from the level count.
  RunOnStack(1 << 20, [] {
    ExpectTooDeep(Nest(kMaxNesting, "(", "a", ")"));
    ExpectTooDeep(Nest(kMaxNesting, "sum(", "a", ")"));
    // Half the permitted levels is already too much here, so the check cannot rest on counting
    // alone.
    ExpectTooDeep(Nest(kMaxNesting / 2, "(a or ", "a", ")"));
    // Moderate nesting still parses on the same thread, even after the refusals.
    EXPECT_TRUE(ParseQuery(Nest(100, "(", "a", ")")).ok());
  });
}

// A flat chain of binary operands is no nesting: 100,000 of them parse, keep their grouping
// and print back, whichever way the operator associates and with nesting around them.
TEST(ParseTest, AcceptsLongFlatChains) {
  const int n = 100000;
  // Between them these cover left and right association, matching clauses, bool, and tight
  // operators alternating with loose ones. The last joins 10,000 groups of 10 operands, so it too
  // reaches 100,000.
  const std::string chains[] = {
      Chain(n, "a", " or "),
      Chain(n, "a", " + "),
      Chain(n, "2", " ^ "),
      Chain(n, "a", " and on(job) "),
      Chain(n / 2, "a * 2", " + "),
      Chain(n / 2, "x{job=\"a\"}", " > bool "),
      Nest(100, "sum(", Chain(n, "a", " unless "), ")"),
      Chain(n / 10, "(" + Chain(10, "a", " - ") + ")", " / "),
  };
  // Each tree is also destroyed at the end of its pass, so parsing, printing and destruction all
  // have to cope with this depth.
  for (const std::string& q : chains) {
    auto parsed = ParseQuery(q);
    ASSERT_TRUE(parsed.ok()) << q.substr(0, 40) << ": " << parsed.error();
    EXPECT_EQ(PrintQuery(*parsed.value()), q) << q.substr(0, 40);
  }
  EXPECT_EQ(ParseQuery(Chain(n, "1", " + ")).value()->type(), ExprType::Scalar);
  // A single vector at the far end changes the type of the whole chain.
  EXPECT_EQ(ParseQuery(Chain(n, "1", " + ") + " + a").value()->type(), ExprType::InstantVector);

  // The left chain groups to the left and the power chain to the right, all the way down.
  const auto spine = [](const QueryExpr* e, ExprPtr BinaryOperation::*side) {
    int links = 0;
    // Steps down the chosen side for as long as the node is a binary operation and counts the
    // steps; the first other node ends the loop.
    for (; const auto* b = std::get_if<BinaryOperation>(&e->node); e = (b->*side).get()) ++links;
    return links;
  };
  // The temporary result lives until the end of the full expression, so the raw pointer stays
  // valid during the walk. A chain grouped the other way would give 1 instead of 99,999.
  EXPECT_EQ(spine(ParseQuery(Chain(n, "a", " - ")).value().get(), &BinaryOperation::lhs), n - 1);
  EXPECT_EQ(spine(ParseQuery(Chain(n, "2", " ^ ")).value().get(), &BinaryOperation::rhs), n - 1);
}

TEST(ParseTest, FunctionTableHas46ClassicAnd70ExtendedFunctions) {
  EXPECT_EQ(AllFunctions().size(), 70u);
  size_t classic = 0;
  for (const FunctionSpec& f : AllFunctions()) {
    // Addresses are compared: the lookup must return this very table entry, so a second entry of
    // the same name would fail here. The loop variable has to be a reference for that.
    EXPECT_EQ(LookupFunction(f.name, Dialect::Extended), &f);
    // Without a dialect the lookup is classic and hides the extended-only entries, 24 of the 70.
    EXPECT_EQ(LookupFunction(f.name), f.extendedOnly ? nullptr : &f) << f.name;
    classic += f.extendedOnly ? 0 : 1;
  }
  EXPECT_EQ(classic, 46u);
  EXPECT_EQ(LookupFunction("Rate"), nullptr);
  const FunctionSpec* join = LookupFunction("label_join");
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(join->variadic, -1);
  EXPECT_EQ(join->argTypes.size(), 4u);
}

}  // namespace
}  // namespace scopegate::expr
