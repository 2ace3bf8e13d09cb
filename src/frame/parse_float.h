// Conversion of a text to a double with the syntax of Go floating-point literals, which is
// what the integer flags of the command line accept:
//
//   [+-] decimal digits with optional "." fraction and e/E exponent        1e3  12.9  -.5
//   [+-] 0x/0X hexadecimal mantissa with a mandatory p/P binary exponent    0x1p4  0X.8P-1
//   single underscores between digits (or after the 0x prefix)              1_000
//   [+-] inf or infinity, or nan, in any letter case
//
// The whole text must match. A magnitude that rounds beyond the double range is a failure;
// one that rounds to zero is not.
//
// Thread safety: a pure function.
#ifndef SCOPEGATE_FRAME_PARSE_FLOAT_H_
#define SCOPEGATE_FRAME_PARSE_FLOAT_H_

#include <string_view>

#include "src/common/result.h"

namespace scopegate {

// Failures read `strconv.ParseFloat: parsing "<text>": invalid syntax` or
// `...: value out of range`, the text quoted as Quote does.
Result<double> ParseFloat(std::string_view text);

}  // namespace scopegate

#endif  // SCOPEGATE_FRAME_PARSE_FLOAT_H_
