/*
 * Turns the exact text of a number, string or duration token into its value, and seconds into
 * milliseconds, giving nullopt for input it refuses. ReadNumber tries ReadInteger first and falls
 * back to ReadFloat, which asks IsOverflowing what an out-of-range result means. Unquote and
 * ReadDuration walk their token from left to right and give up at the first part that breaks a
 * rule. ReadTimestamp sends its result through AppendTimestamp and back through ReadNumber, so it
 * depends on both forms agreeing. No state is kept between calls.
 */
#include "expr/literal_read.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include "expr/literal_text.h"
#include "expr/utf8.h"

namespace scopegate::expr {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// b must consist of lower-case letters: setting bit 0x20 lowers an ASCII letter of a but changes
// other characters too, so this is no general comparison.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != b[i]) return false;
  }
  return true;
}

// Digits of `base` only, magnitude at most INT64_MAX.
std::optional<double> ReadInteger(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    const int d = HexValue(c);
    if (d < 0 || d >= base) return std::nullopt;
    // Tested before the multiplication, so that v neither wraps nor passes INT64_MAX. In base 10,
    // v may be 922337203685477580 before a last digit 7 but not before an 8.
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return static_cast<double>(static_cast<int64_t>(v));
}

// Decimal exponent of the first significant digit of a decimal float text; used only to
// tell overflow from underflow when the value is out of range.
bool IsOverflowing(std::string_view text) {
  int64_t lead = 0;  // digits before '.' counted from the first non-zero one
  bool seen_nonzero = false, after_point = false;
  int64_t zeros_after_point = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      after_point = true;
    } else if (!after_point) {
      if (c != '0') seen_nonzero = true;
      if (seen_nonzero) ++lead;
    } else if (!seen_nonzero) {
      if (c != '0') seen_nonzero = true; else ++zeros_after_point;
    }
  }
  int64_t exp = 0;
  if (i < text.size()) {
    std::string_view e = text.substr(i + 1);
    const bool neg = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    // The cap keeps a very long exponent from overflowing exp; only the sign of the final
    // magnitude matters.
    for (char c : e) exp = std::min<int64_t>(exp * 10 + (c - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  // 12.5e400 has lead 2 and gives 2 - 1 + 400 = 401; 0.001e-400 has two zeros after the point and
  // gives -2 - 1 - 400 = -403. Zero is a good enough border because a double leaves its range only
  // at exponents far from it.
  const int64_t magnitude = lead > 0 ? lead - 1 + exp : -zeros_after_point - 1 + exp;
  return magnitude > 0;
}

std::optional<double> ReadFloat(std::string_view text) {
  if (EqualsIgnoreCase(text, "inf")) return std::numeric_limits<double>::infinity();
  if (EqualsIgnoreCase(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  double v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // from_chars stops at the first character it cannot use, so a token such as 0x, of which only
  // the 0 is read, ends here.
  if (res.ptr != text.data() + text.size()) return std::nullopt;
  // The error code is the same for both directions: 1e400 is refused, 1e-400 becomes 0.
  if (res.ec == std::errc::result_out_of_range) {
    if (IsOverflowing(text)) return std::nullopt;
    return 0.0;
  }
  // Empty text passes the end test above, having nothing left over, and is refused here.
  if (res.ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> ReadNumber(std::string_view token) {
  std::optional<double> v;
  if (token.size() > 1 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    v = ReadInteger(token.substr(2), 16);
  } else if (token.size() > 1 && token[0] == '0') {
    // A failed octal reading is not final: 010 is 8 here, while 09 and 0.5 hold characters outside
    // base 8 and go on to ReadFloat, which gives 9 and 0.5.
    v = ReadInteger(token.substr(1), 8);
  } else {
    v = ReadInteger(token, 10);
  }
  if (v) return v;
  return ReadFloat(token);
}

std::optional<std::string> Unquote(std::string_view token) {
  // The size test refuses a lone quote, which would match itself as first and last character.
  if (token.size() < 2 || token.front() != token.back()) return std::nullopt;
  const char quote = token.front();
  const std::string_view body = token.substr(1, token.size() - 2);
  // This covers the text as written. Bytes made by \x and octal escapes are added later without
  // it, so the result itself may not be UTF-8.
  if (!IsValidUtf8(body)) return std::nullopt;
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    return std::string(body);
  }
  if (quote != '"' && quote != '\'') return std::nullopt;

  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    // A run of bytes that stand for themselves is copied at once.
    size_t run = i;
    while (run < body.size() && body[run] != '\\' && body[run] != quote && body[run] != '\n') ++run;
    out.append(body.substr(i, run - i));
    i = run;
    if (i == body.size()) break;
    if (body[i] != '\\') return std::nullopt;  // an unescaped quote or line break
    if (++i >= body.size()) return std::nullopt;
    const char e = body[i++];
    switch (e) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '\\': out.push_back('\\'); continue;
      default: break;
    }
    // Only the quote that encloses the token can be escaped: \' is read between single quotes and
    // refused between double quotes.
    if (e == quote) {
      out.push_back(e);
      continue;
    }
    // An octal escape has exactly three digits: \101 is 64 + 0 + 1 = 65, the letter A, while \400
    // is 256 and fits no byte.
    if (e >= '0' && e <= '7') {
      if (body.size() - i < 2) return std::nullopt;
      int v = e - '0';
      for (int k = 0; k < 2; ++k) {
        const char d = body[i++];
        if (d < '0' || d > '7') return std::nullopt;
        v = v * 8 + (d - '0');
      }
      if (v > 255) return std::nullopt;
      out.push_back(static_cast<char>(v));
      continue;
    }
    int digits;
    switch (e) {
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    // Checked once here, so that the loop can index body without testing for its end.
    if (body.size() - i < static_cast<size_t>(digits)) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      const int d = HexValue(body[i++]);
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    if (e == 'x') {
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      AppendUtf8(&out, v);
    }
  }
  return out;
}

std::optional<Duration> ReadDuration(std::string_view token) {
  // The units from the largest down; each may occur once, in this order.
  struct Unit {
    std::string_view suffix;
    int64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"y", 365 * 24 * 3600 * 1'000'000'000LL}, {"w", 7 * 24 * 3600 * 1'000'000'000LL},
      {"d", 24 * 3600 * 1'000'000'000LL},        {"h", 3600 * 1'000'000'000LL},
      {"m", 60 * 1'000'000'000LL},               {"s", 1'000'000'000LL},
      {"ms", 1'000'000LL},
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t total = 0;
  // Moves only forward over all pairs, which enforces both order and uniqueness: 1h30m finds h,
  // then m, while in 30m1h or 1h1h the search for the second unit starts behind h and runs off the
  // table.
  size_t next_unit = 0;
  size_t i = 0;
  while (i < token.size()) {
    const size_t digits_start = i;
    int64_t count = 0;
    bool too_big = false;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
      // Once set, the flag stays set and count stops growing; the remaining digits are still
      // consumed, and the pair is refused below.
      too_big |= count > (kMax - (token[i] - '0')) / 10;
      if (!too_big) count = count * 10 + (token[i] - '0');
    }
    if (i == digits_start) return std::nullopt;
    // The suffix runs to the next digit, so ms is matched whole and not as m followed by s.
    size_t unit_end = i;
    while (unit_end < token.size() && (token[unit_end] < '0' || token[unit_end] > '9')) ++unit_end;
    const std::string_view suffix = token.substr(i, unit_end - i);
    while (next_unit < std::size(kUnits) && kUnits[next_unit].suffix != suffix) ++next_unit;
    if (next_unit == std::size(kUnits)) return std::nullopt;
    const int64_t unit_ns = kUnits[next_unit++].ns;
    // Dividing the room left by the unit avoids an overflowing product: 292y fits, 293y does not.
    if (too_big || count > (kMax - total) / unit_ns) return std::nullopt;
    total += count * unit_ns;
    i = unit_end;
  }
  // Only the sum has to be non-zero, so 0h5m is accepted. An empty token also ends here.
  if (total == 0) return std::nullopt;
  return Duration(total);
}

std::optional<int64_t> ReadTimestamp(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  const double ms = std::round(seconds * 1000);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The range test must come before the cast, which is undefined for values outside int64_t. The
  // upper bound is exclusive because 2^63 is a double but INT64_MAX is not. A product that became
  // infinite fails here as well.
  if (!(ms >= -kLimit && ms < kLimit)) return std::nullopt;
  const auto value = static_cast<int64_t>(ms);
  std::string printed;
  AppendTimestamp(&printed, value);
  std::string_view digits = printed;
  const bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  const auto back = ReadNumber(digits);
  // 1.5 gives 1500, prints as 1.500 and reads back to 1500. Far from zero, doubles are too coarse
  // to hold every millisecond, so the printed text may come back as another value.
  if (!back || std::round((negative ? -*back : *back) * 1000) != ms) return std::nullopt;
  return value;
}

}  // namespace scopegate::expr
