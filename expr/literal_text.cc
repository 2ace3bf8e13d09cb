/*
 * Appends the printed forms of numbers, strings, durations and timestamps to a string the caller
 * owns, leaving what it already holds in place. Numbers start from the shortest scientific digits,
 * which AppendNumber rearranges when plain notation applies. Strings are driven by kAsciiEscapes
 * for ASCII and by DecodeUtf8 and IsPrintable for the rest; QuotedAsIs consults the same table, so
 * its answer agrees with what AppendQuoted writes. The escapes written here are ones that Unquote
 * reads, so a change to them has to be made on both sides.
 */
#include "expr/literal_text.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "expr/utf8.h"

namespace scopegate::expr {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes a fixed width with leading zeros, highest digit first, as the escapes need: 0x7 with two
// digits is 07.
void AppendHex(std::string* out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kHex[(v >> shift) & 0xF]);
}

// Letters, marks, numbers, punctuation and symbols are printable; separators, controls,
// format characters, private use, surrogates and unassigned code points are not.
bool IsPrintable(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Escapes of ASCII bytes; 0 where the byte is written as it is, 'x' for \xNN.
constexpr auto kAsciiEscapes = [] {
  struct Table { char e[128]; } t{};
  for (int c = 0; c < 0x20; ++c) t.e[c] = 'x';
  t.e[0x7F] = 'x';
  // These override the 'x' set by the loop above, so they must come after it. The single quote has
  // no entry because the output stands between double quotes.
  t.e['\a'] = 'a'; t.e['\b'] = 'b'; t.e['\f'] = 'f'; t.e['\n'] = 'n';
  t.e['\r'] = 'r'; t.e['\t'] = 't'; t.e['\v'] = 'v';
  t.e['"'] = '"'; t.e['\\'] = '\\';
  return t;
}();

}  // namespace

void AppendNumber(std::string* out, double v) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.234567e+06".
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const size_t e_pos = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is skipped together with the e.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out->append(sci);  // already "d[.ddd]e±XX" with at least two exponent digits
    return;
  }
  // Taken from the text and not from v < 0, so that negative zero keeps its sign and prints as -0.
  const bool negative = sci[0] == '-';
  // The shortest digits of a double number at most 17, so they fit.
  char digits[20];
  size_t n = 0;
  for (size_t i = negative ? 1 : 0; i < e_pos; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  if (negative) out->push_back('-');
  // 0.00012 is 1.2e-04: three zeros after the point, then the digits 12.
  if (exp < 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits, n);
    return;
  }
  // With exponent 3, 1.5e+03 has four integer digits, so 15 is padded to 1500. With exponent 1,
  // 1.25e+01 has two, so 125 is split into 12.5.
  const size_t int_digits = static_cast<size_t>(exp) + 1;
  if (n <= int_digits) {
    out->append(digits, n);
    out->append(int_digits - n, '0');
  } else {
    out->append(digits, int_digits);
    out->push_back('.');
    out->append(digits + int_digits, n - int_digits);
  }
}

bool QuotedAsIs(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<uint8_t>(c);
    return b < 0x80 && kAsciiEscapes.e[b] == 0;
  });
}

void AppendQuoted(std::string* out, std::string_view value) {
  out->push_back('"');
  size_t i = 0;
  while (i < value.size()) {
    const auto b = static_cast<uint8_t>(value[i]);
    if (b < 0x80) {
      const char e = kAsciiEscapes.e[b];
      if (e == 0) {  // a run of bytes that stand for themselves is copied at once
        size_t run = i + 1;
        while (run < value.size() && static_cast<uint8_t>(value[run]) < 0x80 &&
               kAsciiEscapes.e[static_cast<uint8_t>(value[run])] == 0) {
          ++run;
        }
        out->append(value.substr(i, run - i));
        i = run;
        continue;
      }
      if (e == 'x') {
        out->append("\\x");
        AppendHex(out, b, 2);
      } else {
        out->push_back('\\');
        out->push_back(e);
      }
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = DecodeUtf8(value, i, &cp);
    // Only the one byte is escaped and skipped, so decoding starts afresh at the next byte and
    // valid text after a stray byte is kept.
    if (n == 0) {
      out->append("\\x");
      AppendHex(out, b, 2);
      ++i;
      continue;
    }
    if (IsPrintable(cp)) {
      out->append(value.substr(i, n));
    } else if (cp < 0x10000) {
      out->append("\\u");
      AppendHex(out, cp, 4);
    } else {
      out->append("\\U");
      AppendHex(out, cp, 8);
    }
    i += n;
  }
  out->push_back('"');
}

void AppendDuration(std::string* out, Duration d) {
  struct Unit {
    int64_t ms;
    std::string_view suffix;
  };
  static constexpr Unit kUnits[] = {
      {365LL * 24 * 3600 * 1000, "y"}, {7LL * 24 * 3600 * 1000, "w"}, {24LL * 3600 * 1000, "d"},
      {3600LL * 1000, "h"}, {60LL * 1000, "m"}, {1000, "s"}, {1, "ms"},
  };
  // Parts below a millisecond are cut off, so a duration of 999999 ns prints as 0s.
  const int64_t ms = d.count() / 1000000;
  if (ms == 0) {
    out->append("0s");
    return;
  }
  for (const Unit& u : kUnits) {
    // Exactly one unit is written: 90 minutes is no whole number of hours and gives 90m, and seven
    // days give 1w. The last unit, 1 ms, divides everything, so the loop always returns.
    if (ms % u.ms != 0) continue;
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, ms / u.ms);
    out->append(buf, res.ptr);
    out->append(u.suffix);
    return;
  }
}

void AppendTimestamp(std::string* out, int64_t ms) {
  // The magnitude in unsigned arithmetic, so that the most negative value has one too.
  const uint64_t magnitude = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  // The sign is written apart from the digits because the whole seconds can be zero: -250 gives a
  // minus, 0 and .250.
  if (ms < 0) out->push_back('-');
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude / 1000);
  out->append(buf, res.ptr);
  const auto frac = static_cast<unsigned>(magnitude % 1000);
  out->push_back('.');
  // Each of the three digits is written even when zero, so 5 ms gives .005.
  out->push_back(static_cast<char>('0' + frac / 100));
  out->push_back(static_cast<char>('0' + frac / 10 % 10));
  out->push_back(static_cast<char>('0' + frac % 10));
}

}  // namespace scopegate::expr
