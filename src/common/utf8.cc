#include "src/common/utf8.h"

#include <cstdint>

namespace scopegate::utf8 {
namespace {

// The range of the second byte depends on the lead byte; every later byte is 80..BF.
struct Lead {
  uint8_t length;
  uint8_t low;
  uint8_t high;
};

Lead LeadOf(uint8_t b) {
  if (b < 0xC2) return {0, 0, 0};  // continuation byte or overlong two-byte lead
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

Rune Decode(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const Rune bad{kReplacement, 1, false};
  const Lead lead = LeadOf(b0);
  if (lead.length == 0 || s.size() < lead.length) return bad;
  const auto b1 = static_cast<uint8_t>(s[1]);
  if (b1 < lead.low || b1 > lead.high) return bad;
  char32_t code = (b0 & (0xFF >> (lead.length + 1))) << 6 | (b1 & 0x3F);
  for (int i = 2; i < lead.length; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80 || b > 0xBF) return bad;
    code = code << 6 | (b & 0x3F);
  }
  return {code, lead.length, true};
}

}  // namespace scopegate::utf8
