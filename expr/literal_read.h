// Reading the literals of a query: numbers, quoted strings and durations. Each takes the
// exact text of one token as the lexer found it. Internal to the expression library.
#ifndef SCOPEGATE_EXPR_LITERAL_READ_H_
#define SCOPEGATE_EXPR_LITERAL_READ_H_

#include <cstdint>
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

// A duration token: one or more pairs of decimal digits and a unit, the units y, w, d, h,
// m, s, ms each at most once and in this order (the lexer lets through only one pair, and
// no "ms", in the classic dialect). Nothing for a zero duration, units out of order, or a
// total that does not fit a signed 64-bit count of nanoseconds.
std::optional<Duration> ReadDuration(std::string_view token);

// The time of an "@" modifier given in seconds, as milliseconds rounded half away from
// zero (as Prometheus rounds it). Nothing when not finite, when the milliseconds do not
// fit a signed 64-bit number, or when the printed form (AppendTimestamp) would not read
// back to the same milliseconds.
std::optional<int64_t> ReadTimestamp(double seconds);

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_LITERAL_READ_H_
