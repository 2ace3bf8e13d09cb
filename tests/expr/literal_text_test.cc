// Text forms of numbers, quoted values and durations.
#include "expr/literal_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace scopegate::expr {
namespace {

std::string Number(double v) {
  std::string s;
  AppendNumber(&s, v);
  return s;
}

std::string Quoted(std::string_view v) {
  std::string s;
  AppendQuoted(&s, v);
  return s;
}

std::string DurationText(Duration d) {
  std::string s;
  AppendDuration(&s, d);
  return s;
}

TEST(LiteralTextTest, NumbersSwitchToScientificOutsideMinus4To6) {
  // The decimal exponent decides the form: 999999 has exponent 5 and stays plain, 1e6 has 6 and
  // turns scientific; 0.0001 has -4 and stays plain, 1e-5 does not. Exponents carry a sign and at
  // least two digits. The digits are the fewest that read back as the same double, hence 17 of
  // them for 0.1 + 0.2.
  const std::pair<double, const char*> cases[] = {
      {0.0001, "0.0001"}, {0.5, "0.5"}, {3, "3"}, {123456, "123456"}, {-2.5, "-2.5"},
      {999999, "999999"}, {1e6, "1e+06"}, {1234567, "1.234567e+06"}, {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"}, {1e100, "1e+100"}, {0.1 + 0.2, "0.30000000000000004"},
      {0, "0"}, {-0.0, "-0"}, {100, "100"}, {120000, "120000"}, {0.00012345, "0.00012345"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {-1e21, "-1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // Texts are compared, not doubles, so NaN can be checked and -0 is told apart from 0.
  for (const auto& [v, want] : cases) EXPECT_EQ(Number(v), want) << want;
}

TEST(LiteralTextTest, QuotesLikeGo) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"é", "\"é\""},
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space is a separator
      {"\xe2\x80\xa8", R"("\u2028")"},        // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},        // format character
      {"\xee\x80\x80", R"("\ue000")"},        // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // unassigned
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji: a symbol
      {"e\xcc\x81", "\"e\xcc\x81\""},            // combining mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},       // U+FFFD itself is printable
      {"'", R"("'")"},
      {" ", R"(" ")"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Quoted(v), want) << want;
}

TEST(LiteralTextTest, DurationsUseLargestExactUnit) {
  using std::chrono::seconds;
  // A unit is used only if it divides the value exactly: 5400 s is 90m because it is not a whole
  // number of hours, and 364 days is 52w while 365 days is 1y. What is left below a millisecond is
  // dropped, and a negative value gets its sign in front.
  const std::pair<Duration, const char*> cases[] = {
      {seconds(300), "5m"},         {seconds(90), "90s"},          {seconds(5400), "90m"},
      {seconds(7 * 86400), "1w"},   {seconds(14 * 86400), "2w"},   {seconds(364 * 86400), "52w"},
      {seconds(365 * 86400), "1y"}, {seconds(730 * 86400), "2y"},  {seconds(86400), "1d"},
      {seconds(3600), "1h"},        {Duration(0), "0s"},           {std::chrono::milliseconds(1500), "1500ms"},
      {Duration(999999), "0s"},     {seconds(-300), "-5m"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(DurationText(d), want) << want;
}

}  // namespace
}  // namespace scopegate::expr
