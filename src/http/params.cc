/*
 * Converts between query text and a map of parameters. Decoding works in the caller's buffer:
 * DecodeParams cuts it at '&' and '=', unescapes each half over its own bytes and stores views of
 * them, so the buffer must outlive the map and stay unchanged. Encoding shares one table of bytes
 * that need no escape; QueryEscapedSize gives the exact room that EscapeQueryInto fills, and
 * EscapeQueryPrefix serves output of fixed size.
 */
#include "src/http/params.h"

#include <array>
#include <optional>

namespace scopegate::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unescapes one key or value of a query component over its own bytes; gives the unescaped
// text, or nothing when an escape is malformed.
std::optional<std::string_view> UnescapeInPlace(std::span<char> s) {
  // `out` never passes `i`, since an escape shrinks three bytes to one, so no byte is overwritten
  // before it is read. A failure leaves the bytes partly rewritten.
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      s[out++] = ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      s[out++] = static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      s[out++] = c;
    }
  }
  return std::string_view(s.data(), out);
}

// Bytes that stay as they are in an escaped query component.
constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("-_.~")) t[c] = true;
  return t;
}();

// Writes the escape of a byte that is not unreserved ("+" for a space, else "%XX") to `out`;
// gives its length.
std::size_t EscapeByte(unsigned char c, char* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (c == ' ') {
    out[0] = '+';
    return 1;
  }
  out[0] = '%';
  out[1] = kHex[c >> 4];
  out[2] = kHex[c & 15];
  return 3;
}

}  // namespace

void DecodeParams(std::span<char> text, ParamMap& into) {
  while (!text.empty()) {
    const std::string_view rest(text.data(), text.size());
    const std::size_t amp = rest.find('&');
    std::span<char> piece = text.first(amp == std::string_view::npos ? text.size() : amp);
    text = amp == std::string_view::npos ? std::span<char>() : text.subspan(amp + 1);
    const std::string_view raw(piece.data(), piece.size());
    // A piece with a ';' is dropped whole: `a=1&b;c=2&d` gives a = `1` and d with an empty value.
    if (raw.empty() || raw.find(';') != std::string_view::npos) continue;

    // Found before unescaping, so a `%3D` in the key cannot act as the separator.
    const std::size_t eq = raw.find('=');
    std::optional<std::string_view> key =
        UnescapeInPlace(piece.first(eq == std::string_view::npos ? piece.size() : eq));
    if (!key) continue;
    std::optional<std::string_view> value = UnescapeInPlace(
        eq == std::string_view::npos ? std::span<char>() : piece.subspan(eq + 1));
    if (!value) continue;
    into[*key].push_back(*value);
  }
}

std::size_t QueryEscapedSize(std::string_view text) {
  std::size_t size = text.size();
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // An escape adds two bytes and a space none: `a b&` has 4 bytes and becomes `a+b%26`, 6 bytes.
    if (!kUnreserved[c] && c != ' ') size += 2;
  }
  return size;
}

// `out` needs QueryEscapedSize(text) bytes; the result points just past the last one written, and
// no NUL is added.
char* EscapeQueryInto(std::string_view text, char* out) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kUnreserved[c]) {
      *out++ = ch;
    } else {
      out += EscapeByte(c, out);
    }
  }
  return out;
}

void AppendQueryEscaped(std::string_view text, std::string& out) {
  // Sized first: written byte by byte, the string would check its room for every byte.
  const std::size_t at = out.size();
  // The resize may move the string's bytes, so `text` must not be a view into `out`.
  out.resize(at + QueryEscapedSize(text));
  EscapeQueryInto(text, out.data() + at);
}

std::pair<std::size_t, std::size_t> EscapeQueryPrefix(std::string_view text, char* out,
                                                      std::size_t room) {
  std::size_t used = 0, written = 0;
  for (; used < text.size(); ++used) {
    const auto c = static_cast<unsigned char>(text[used]);
    if (kUnreserved[c]) {
      if (written == room) break;
      out[written++] = static_cast<char>(c);
    } else {
      // An escape is never split: `a&b` with room 3 stops at {1, 1}, as '&' needs three bytes and
      // two are left. The caller can go on from `used`.
      if (room - written < 3 && !(c == ' ' && written < room)) break;
      written += EscapeByte(c, out + written);
    }
  }
  return {used, written};
}

std::string EncodeParams(const ParamMap& m) {
  std::string out;
  for (const auto& [key, values] : m) {
    for (std::string_view value : values) {
      // Each pair writes at least its '=', so `out` is empty only before the first pair.
      if (!out.empty()) out.push_back('&');
      AppendQueryEscaped(key, out);
      out.push_back('=');
      AppendQueryEscaped(value, out);
    }
  }
  return out;
}

}  // namespace scopegate::http
