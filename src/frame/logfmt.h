// The logfmt encoding of one log record's parts: values with their quoting rules and the
// RFC 3339 timestamp. Used by the logger; separate so that the rules can be tested alone.
//
// A value is written bare unless it holds a character of code 32 or less, "=", a double
// quote, U+FFFD or a byte that is not valid UTF-8. Such a value is quoted; inside the
// quotes " and \ get a backslash, line feed, carriage return and tab become \n \r \t, other
// control characters \u00xx (lowercase hex), and invalid bytes and U+FFFD become \ufffd.
// Everything else (DEL and non-ASCII included) is copied.
//
// Thread safety: pure functions.
#ifndef SCOPEGATE_FRAME_LOGFMT_H_
#define SCOPEGATE_FRAME_LOGFMT_H_

#include <ctime>
#include <string>
#include <string_view>

namespace scopegate::logfmt {

// Appends a text value. Besides the rules above, the text null is written as "null" so
// that it cannot be read back as a missing value.
void AppendText(std::string& out, std::string_view value);

// Appends a byte-string value: the rules above, and null stays bare.
void AppendBytes(std::string& out, std::string_view value);

// Appends `t` in UTC as RFC 3339 with up to nine fractional digits, trailing zeros of the
// fraction removed, no decimal point when the fraction is zero, and the zone "Z"
// (2024-05-01T12:00:00.1234Z). Requires 0 <= t.tv_nsec < 1e9 and a year in 0..9999.
void AppendTimestamp(std::string& out, const timespec& t);

}  // namespace scopegate::logfmt

#endif  // SCOPEGATE_FRAME_LOGFMT_H_
