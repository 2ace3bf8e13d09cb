// Quoting of a text inside a message: the text in double quotes, with a backslash before
// each double quote and backslash, and escapes for everything that cannot be printed:
// \a \b \f \n \r \t \v, \xhh for other control characters and for bytes that are not valid
// UTF-8, \uhhhh or \Uhhhhhhhh for other unprintable characters. Printable means a letter,
// mark, number, punctuation or symbol, or the ASCII space.
//
// Thread safety: a pure function.
#ifndef SCOPEGATE_FRAME_QUOTE_H_
#define SCOPEGATE_FRAME_QUOTE_H_

#include <string>
#include <string_view>

namespace scopegate {

std::string Quote(std::string_view text);

}  // namespace scopegate

#endif  // SCOPEGATE_FRAME_QUOTE_H_
