#include "src/frame/parse_float.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "src/frame/quote.h"

namespace scopegate {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

Failure Fail(std::string_view text, const char* reason) {
  return Failure{"strconv.ParseFloat: parsing " + Quote(text) + ": " + reason};
}

// The length of the common prefix of `s` and the lowercase `word`, ignoring case in `s`.
size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// inf, infinity (optionally signed) and nan, as the whole text.
std::optional<double> Special(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (Lower(s[0]) == 'n') {
    if (s.size() == 3 && CommonPrefixIgnoreCase(s, "nan") == 3) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return std::nullopt;
  }
  double sign = 1;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  const size_t n = CommonPrefixIgnoreCase(s, "infinity");
  if ((n == 3 || n == 8) && n == s.size()) return sign * std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// Underscores may only stand between digits, or between the 0x prefix and a digit.
bool UnderscoresOk(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && Lower(s[1]) == 'x') {
    i = 2;
    saw = '0';
    hex = true;
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
    } else if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Whether the whole of `s` is a decimal or hexadecimal literal.
bool IsLiteral(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < n && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool saw_dot = false;
  bool saw_digits = false;
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '_') continue;
    if (c == '.' && !saw_dot) {
      saw_dot = true;
      continue;
    }
    if (!(IsDigit(c) || (hex && IsHexDigit(c)))) break;
    saw_digits = true;
  }
  if (!saw_digits) return false;
  if (i < n && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && (IsDigit(s[i]) || s[i] == '_')) ++i;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its exponent
  }
  if (i != n) return false;
  return s.find('_') == std::string_view::npos || UnderscoresOk(s);
}

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

}  // namespace

Result<double> ParseFloat(std::string_view text) {
  if (std::optional<double> special = Special(text)) return *special;
  if (!IsLiteral(text)) return Fail(text, "invalid syntax");

  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != '_') digits += c;
  }
  errno = 0;
  char* end = nullptr;
  const double value = strtod_l(digits.c_str(), &end, CLocale());
  if (end != digits.c_str() + digits.size()) return Fail(text, "invalid syntax");
  if (errno == ERANGE && std::isinf(value)) return Fail(text, "value out of range");
  return value;  // an underflow to zero or a subnormal is a valid result
}

}  // namespace scopegate
