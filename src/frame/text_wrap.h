// Line breaking for help texts. A text is a sequence of words (runs of characters other
// than white space); each output line is its words joined by single spaces.
//
// Breaks are placed to minimise the total cost of the lines for a budget B, a cost being
// the pair (overflow, raggedness) compared on overflow first:
//   the last line, n <= B characters:  (0, 0)
//   any line with n > B:               ((n - B)^2, p)
//   any other line:                    (0, (B - n)^2 + p)
// where p is 0 when the line ends in ".", ",", ":" or ";" and 64 otherwise, so that lines
// prefer to end at punctuation. A word longer than B stands alone on an overlong line.
//
// Thread safety: a pure function.
#ifndef SCOPEGATE_FRAME_TEXT_WRAP_H_
#define SCOPEGATE_FRAME_TEXT_WRAP_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scopegate {

// The lines of `text` wrapped to `budget` characters (counted as UTF-8 characters). A
// budget of 0 means 80; a negative budget means no wrapping (one line). A text without
// words gives no lines.
std::vector<std::string> WrapText(std::string_view text, int64_t budget);

}  // namespace scopegate

#endif  // SCOPEGATE_FRAME_TEXT_WRAP_H_
