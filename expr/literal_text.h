// The text forms of literals in a printed query: numbers, quoted strings and durations.
// Internal to the expression library; PrintQuery is built on these.
#ifndef SCOPEGATE_EXPR_LITERAL_TEXT_H_
#define SCOPEGATE_EXPR_LITERAL_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "expr/query_expr.h"

namespace scopegate::expr {

// Shortest digits that read back as the same double; plain notation for decimal
// exponents in [-4, 6), else scientific ("1e+06"); "NaN", "+Inf", "-Inf", "-0".
void AppendNumber(std::string* out, double v);

// The value between double quotes with Go-style escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes, DEL and bytes that start no valid UTF-8 sequence,
// \uNNNN / \UNNNNNNNN for code points that are not printable.
void AppendQuoted(std::string* out, std::string_view value);

// Whether AppendQuoted writes `value` as it is between the quotes: true when it is ASCII
// that needs no escape (it may be false for other values that need none).
bool QuotedAsIs(std::string_view value);

// Whole milliseconds in the largest unit of y, w, d, h, m, s that divides them exactly,
// else in ms; zero is "0s".
void AppendDuration(std::string* out, Duration d);

// Milliseconds since the epoch as seconds with exactly three decimals ("1700000000.500",
// "-0.250"), the form of an "@" timestamp.
void AppendTimestamp(std::string* out, int64_t ms);

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_LITERAL_TEXT_H_
