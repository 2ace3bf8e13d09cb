// Reading the literals of a query: numbers, quoted strings and durations. Each takes the
// exact text of one token as the lexer found it. Internal to the expression library.
#ifndef SCOPEGATE_EXPR_LITERAL_READ_H_
#define SCOPEGATE_EXPR_LITERAL_READ_H_

#include <optional>
#include <string>
#include <string_view>

#include "expr/query_expr.h"

namespace scopegate::expr {

// A number token: first as a signed 64-bit integer with base prefixes (0x hexadecimal,
// leading 0 octal), else as a decimal float ("inf"/"nan" in any case). Nothing when both
// fail, e.g. beyond the float range. Values too small for a float read as 0.
std::optional<double> ReadNumber(std::string_view token);

// A string token including its quotes ("...", '...' or `...`). Nothing for an escape
// outside the language, a raw line feed in a quoted string, or text that is not UTF-8.
std::optional<std::string> Unquote(std::string_view token);

// A duration token: decimal digits and one unit of s, m, h, d, w, y. Nothing for a zero
// duration or one that does not fit a signed 64-bit count of nanoseconds.
std::optional<Duration> ReadDuration(std::string_view token);

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_LITERAL_READ_H_
