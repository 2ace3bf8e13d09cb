// The built-in documentation outputs of the command line: the usage text and the man page,
// both generated from the flag table.
//
// Thread safety: pure functions.
#ifndef SCOPEGATE_FRAME_USAGE_H_
#define SCOPEGATE_FRAME_USAGE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace scopegate {

// The usage text for the application name `app` laid out for `width` columns: the usage
// line, the description, and one two-column entry per visible flag. The left columns are
// padded to the longest one under 30 characters; a longer one stands on a line of its own.
// Help texts are wrapped (see WrapText) to width minus the left column and four spaces.
std::string UsageText(std::string_view app, int64_t width);

// The troff man page (sections NAME, SYNOPSIS, DESCRIPTION, OPTIONS), help texts unwrapped.
std::string ManPage(std::string_view app);

}  // namespace scopegate

#endif  // SCOPEGATE_FRAME_USAGE_H_
