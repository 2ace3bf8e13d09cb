/*
 * Checks Quote, which puts text in double quotes and escapes what cannot be printed, and
 * ParseFloat, which turns text into a double or an error. The two meet in the error message, where
 * the rejected input appears quoted. The tables fix the accepted grammar, from signs, underscores
 * and hexadecimal forms to spelled-out infinities and NaN, and keep bad syntax apart from values
 * out of range.
 */
#include "src/frame/quote.h"

#include <cmath>

#include <gtest/gtest.h>

#include "src/frame/parse_float.h"

namespace scopegate {
namespace {

TEST(QuoteTest, EscapesWhatCannotBePrinted) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"args.txt", R"("args.txt")"},
      {R"(a "b" \c)", R"("a \"b\" \\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                // printable non-ASCII is kept
      {"\xc2\xa0", R"("\u00a0")"},                       // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},                       // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},                   // format character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},           // tag character above the BMP
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},      // emoji is a symbol
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},              // a real U+FFFD is printable
      {"a\xff" "b\xc3", R"("a\xffb\xc3")"},              // invalid bytes
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(ParseFloatTest, Accepted) {
  struct Case {
    std::string in;
    double want;
  };
  // An underscore may stand between digits or right after 0x. Hexadecimal needs a p exponent, a
  // power of two: 0x.8p1 is 0.5 * 2 = 1 and 0x1_0p-1 is 16 / 2 = 8. A value too small for a
  // double, such as 1e-400, becomes 0 and is not an error.
  const Case cases[] = {
      {"1000", 1000},     {"1e3", 1000},       {"1E3", 1000},        {"12.9", 12.9},
      {"-0.5", -0.5},     {"+7", 7},           {".5", 0.5},          {"5.", 5},
      {"1_000", 1000},    {"1_0.2_5", 10.25},  {"1e1_0", 1e10},      {"0x1p4", 16},
      {"0X1P4", 16},      {"0x.8p1", 1},       {"0x_1p0", 1},        {"0x1_0p-1", 8},
      {"-0x1.8p1", -3},   {"007", 7},          {"1e-400", 0},        {"0e99999", 0},
      {"4.9e-324", 4.9e-324},
  };
  for (const Case& c : cases) {
    Result<double> got = ParseFloat(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseFloatTest, Specials) {
  for (const char* in : {"inf", "Inf", "+INF", "infinity", "InFiNiTy", "+infinity"}) {
    Result<double> got = ParseFloat(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_TRUE(std::isinf(*got) && *got > 0) << in;
  }
  for (const char* in : {"-inf", "-Infinity"}) {
    Result<double> got = ParseFloat(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_TRUE(std::isinf(*got) && *got < 0) << in;
  }
  for (const char* in : {"nan", "NaN", "NAN"}) {
    Result<double> got = ParseFloat(in);
    ASSERT_TRUE(got.ok()) << in;
    // NaN is unequal to itself, so a comparison with ==, as in the table above, would fail here.
    EXPECT_TRUE(std::isnan(*got)) << in;
  }
}

TEST(ParseFloatTest, Rejected) {
  // Near misses of accepted forms: 0x10 lacks the exponent, 1p4 lacks the prefix, and nan takes no
  // sign. The string with an explicit length of 2 ends in a zero byte, which must count as a stray
  // character and not as the end of the text.
  const std::string syntax[] = {
      "", "ten", " 1", "1 ", "+", "-", ".", "e3", "1e", "1e+", "1.2.3", "1__0", "_1", "1_",
      "1_.5", "1._5", "0x10", "0x1e3", "0x", "0xp1", "1p4", "0x1p", "--1", "+-1", "-nan", "infin",
      "infx", "nan1", "1,000", "0b101", "1e5_", std::string("1\0", 2), "\xff",
  };
  for (const std::string& in : syntax) {
    Result<double> got = ParseFloat(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error(), "strconv.ParseFloat: parsing " + Quote(in) + ": invalid syntax");
  }
  // Beyond the double range: more than half a unit in the last place above the largest.
  for (const char* in : {"1e400", "-1e309", "0x1p1024", "1.7976931348623159e308", "1e99999999999"}) {
    Result<double> got = ParseFloat(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error(), "strconv.ParseFloat: parsing \"" + std::string(in) + "\": value out of range");
  }
  // The largest double, and text that rounds to it, still convert.
  EXPECT_TRUE(ParseFloat("1.7976931348623157e308").ok());
  // This lies less than half a unit in the last place above the largest double and rounds down to
  // it; the same digits ending in 9 are past the halfway point and are rejected above.
  EXPECT_TRUE(ParseFloat("1.7976931348623158e308").ok());
}

}  // namespace
}  // namespace scopegate
