// Decoding of one UTF-8 character at a time, with the strict rules that the log encoder,
// the message quoting and the identity-document decoder share: overlong forms, surrogates and code points above U+10FFFF are
// invalid, and an invalid or truncated sequence counts as one bad byte.
//
// Thread safety: pure functions.
#ifndef SCOPEGATE_COMMON_UTF8_H_
#define SCOPEGATE_COMMON_UTF8_H_

#include <string_view>

namespace scopegate::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t code;  // kReplacement when !valid
  int width;      // bytes consumed, 1 when !valid
  bool valid;
};

// Decodes the character at the start of `s`. Requires !s.empty().
Rune Decode(std::string_view s);

}  // namespace scopegate::utf8

#endif  // SCOPEGATE_COMMON_UTF8_H_
