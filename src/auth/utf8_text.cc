#include "src/auth/utf8_text.h"

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>

#include "src/common/utf8.h"

namespace scopegate {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when there is none.
size_t ValidSequenceAt(std::string_view s) {
  utf8::Rune r = utf8::Decode(s);
  return r.valid ? static_cast<size_t>(r.width) : 0;
}

// Decodes the character at the start of `s`; advances `s` past it.
int32_t NextRune(std::string_view& s) {
  utf8::Rune r = utf8::Decode(s);
  s.remove_prefix(static_cast<size_t>(r.width));
  return static_cast<int32_t>(r.code);
}

// The simple case folding of `c`. utf8proc gives the full folding; where that is one
// character it is also the simple one. Where it is several, the simple folding is the
// simple lower case, except for the dotted capital I, which has none.
int32_t SimpleFold(int32_t c) {
  utf8proc_int32_t folded[4];
  int last = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(c, folded, 4, UTF8PROC_CASEFOLD, &last);
  if (n == 1) return folded[0];
  if (c == 0x130) return c;
  return utf8proc_tolower(c);
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

void RepairUtf8(std::string& text) {
  size_t i = 0;
  for (size_t n; i < text.size() && (n = ValidSequenceAt(std::string_view(text).substr(i))) > 0;
       i += n) {
  }
  if (i == text.size()) return;  // the common case: nothing to repair, nothing copied
  std::string repaired = text.substr(0, i);
  while (i < text.size()) {
    size_t n = ValidSequenceAt(std::string_view(text).substr(i));
    if (n == 0) {
      repaired += kReplacement;
      ++i;
    } else {
      repaired.append(text, i, n);
      i += n;
    }
  }
  text = std::move(repaired);
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    unsigned char ca = static_cast<unsigned char>(a[0]);
    unsigned char cb = static_cast<unsigned char>(b[0]);
    if (ca < 0x80 && cb < 0x80) {
      if (AsciiLower(a[0]) != AsciiLower(b[0])) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    if (SimpleFold(NextRune(a)) != SimpleFold(NextRune(b))) return false;
  }
  return a.empty() && b.empty();
}

}  // namespace scopegate
