// Text helpers for decoded JSON strings: repairing invalid UTF-8 and comparing keys under
// Unicode simple case folding.
//
// Thread safety: pure functions.
#ifndef SCOPEGATE_AUTH_UTF8_TEXT_H_
#define SCOPEGATE_AUTH_UTF8_TEXT_H_

#include <string>
#include <string_view>

namespace scopegate {

// Replaces in place every byte that does not start a valid UTF-8 sequence (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF) with U+FFFD, one per byte.
void RepairUtf8(std::string& text);

// Whether the valid UTF-8 texts `a` and `b` are equal under Unicode simple case folding:
// ASCII letters without regard to case, every other character by its simple folding
// (so the long s matches s and the Kelvin sign matches k).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace scopegate

#endif  // SCOPEGATE_AUTH_UTF8_TEXT_H_
