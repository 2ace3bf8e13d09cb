/*
 * Decodes a text one UTF-8 character at a time and writes it between double quotes, using the
 * first escape rule that fits. The order of the tests matters: undecodable bytes go first, and
 * quote and backslash come before the printable test, which would let them through bare.
 */
#include "src/frame/quote.h"

#include <utf8proc.h>

#include "src/common/utf8.h"

namespace scopegate {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsPrintable(char32_t c) {
  if (c == ' ') return true;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // Letters, marks, numbers, punctuation and symbols are the categories LU..SO.
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

// Works from the highest of `digits` nibbles down, so leading zeros stay: 0x7 with 2 digits shifts
// by 4, then 0, and gives "07".
void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The short escapes of control characters; the others get \x.
char ShortEscape(char32_t c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    // 0 means "no short escape" and makes the test in Quote fail, so NUL ends up as \x00.
    default: return 0;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text.substr(i));
    const std::string_view bytes = text.substr(i, r.width);
    i += r.width;
    if (!r.valid) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(bytes[0]), 2);
    } else if (r.code == '"' || r.code == '\\') {
      out += '\\';
      out += bytes;
    } else if (IsPrintable(r.code)) {
      out += bytes;
    } else if (char e = ShortEscape(r.code)) {
      out += '\\';
      out += e;
    } else if (r.code < ' ' || r.code == 0x7F) {
      out += "\\x";
      AppendHex(out, r.code, 2);
    } else if (r.code < 0x10000) {
      out += "\\u";
      AppendHex(out, r.code, 4);
    } else {
      out += "\\U";
      AppendHex(out, r.code, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace scopegate
