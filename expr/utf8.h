// UTF-8 decoding and encoding with the rules of the query language: a sequence is valid
// when it is well formed per Unicode (no overlong forms, no surrogates, at most U+10FFFF).
// Internal to the expression library.
#ifndef SCOPEGATE_EXPR_UTF8_H_
#define SCOPEGATE_EXPR_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace scopegate::expr {

// Decodes the sequence starting at s[i] (requires i < s.size()). Returns its length in
// bytes and stores the code point in *cp, or returns 0 when no valid sequence starts there.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp);

// True when the whole text is valid UTF-8.
bool IsValidUtf8(std::string_view s);

// Appends the UTF-8 form of cp (requires cp <= 0x10FFFF and not a surrogate).
void AppendUtf8(std::string* out, char32_t cp);

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_UTF8_H_
