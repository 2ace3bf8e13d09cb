/*
 * Writes the error document by hand around one escaped message and returns it with status 400 and
 * no Error set.
 */
#include "src/gateway/api_error.h"

#include <string>
#include <utility>

#include "src/common/utf8.h"

namespace scopegate {

namespace {

// `text` as a JSON string literal, double quotes included.
std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.code == '"' || r.code == '\\') {
      out += '\\';
      out += static_cast<char>(r.code);
    } else if (r.code < 0x20) {
      out += "\\u00";
      out += kHex[r.code >> 4];
      out += kHex[r.code & 15];
    } else {
      // Valid text, multi-byte characters included, is copied unescaped.
      out += text.substr(i, r.width);
    }
    i += r.width;
  }
  out += '"';
  return out;
}

}  // namespace

apiFuncResult badData(std::string_view message) {
  std::string body = R"({"status":"error","errorType":"bad_data","error":)";
  body += JsonString(message);
  body += '}';
  return apiFuncResult{std::move(body), 400, std::nullopt};
}

}  // namespace scopegate
