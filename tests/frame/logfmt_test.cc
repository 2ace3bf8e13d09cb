/*
 * Checks the text that the logfmt functions append to a string, for text values, byte values and
 * timestamps. Small wrappers start from an empty string and return it, so an expectation covers
 * one append. The tables fix when a value gets quotes and what is escaped inside them.
 */
#include "src/frame/logfmt.h"

#include <gtest/gtest.h>

namespace scopegate::logfmt {
namespace {

std::string Text(std::string_view v) {
  std::string out;
  AppendText(out, v);
  return out;
}

std::string Bytes(std::string_view v) {
  std::string out;
  AppendBytes(out, v);
  return out;
}

TEST(LogfmtTest, TextValues) {
  struct Case {
    // A std::string rather than a C string, because one case holds a zero byte and passes its
    // length, 3, explicitly.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Validate token", R"("Validate token")"},
      {"plain", "plain"},
      {"", ""},
      {"null", R"("null")"},
      {"Null", "Null"},
      {"nullx", "nullx"},
      {R"(back\slash)", R"(back\slash)"},                       // a backslash alone stays bare
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b c)", R"("a\\b c")"},                               // escaped once quoted
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b[31m", R"("\u001b[31m")"},
      {"del\x7f", "del\x7f"},                                   // DEL is copied, needs no quotes
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // non-ASCII copied
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", R"("\ufffd")"},                           // a real U+FFFD
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                   // truncated sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},                         // each bad byte on its own
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                         // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},               // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},     // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.in), c.want) << c.in;
}

// Other than the bare word null, which AppendText quotes, bytes follow the same quoting rules as
// text, including U+FFFD for an invalid byte.
TEST(LogfmtTest, BytesDifferOnlyForNull) {
  EXPECT_EQ(Bytes("null"), "null");
  EXPECT_EQ(Bytes(""), "");
  EXPECT_EQ(Bytes(R"({"token": 1})"), R"("{\"token\": 1}")");
  EXPECT_EQ(Bytes("a\xff"), R"("a\ufffd")");
}

std::string Timestamp(time_t sec, long nsec) {
  std::string out;
  AppendTimestamp(out, timespec{sec, nsec});
  return out;
}

// The fraction is nine digits with trailing zeros cut: 5000 ns is 000005000 and gives ".000005".
// When nothing is left, the dot goes too.
TEST(LogfmtTest, TimestampTrimsTheFraction) {
  const time_t t = 1714564800;  // 2024-05-01T12:00:00Z
  EXPECT_EQ(Timestamp(t, 0), "2024-05-01T12:00:00Z");
  EXPECT_EQ(Timestamp(t, 123400000), "2024-05-01T12:00:00.1234Z");
  EXPECT_EQ(Timestamp(t, 100000000), "2024-05-01T12:00:00.1Z");
  EXPECT_EQ(Timestamp(t, 1), "2024-05-01T12:00:00.000000001Z");
  EXPECT_EQ(Timestamp(t, 999999999), "2024-05-01T12:00:00.999999999Z");
  EXPECT_EQ(Timestamp(t, 10), "2024-05-01T12:00:00.00000001Z");
  EXPECT_EQ(Timestamp(0, 0), "1970-01-01T00:00:00Z");
  // 951782400 is midnight on 29 February 2000, a leap day in a century year; 86399 more seconds
  // reach its last second.
  EXPECT_EQ(Timestamp(951782400 + 86399, 5000), "2000-02-29T23:59:59.000005Z");
}

}  // namespace
}  // namespace scopegate::logfmt
