/*
 * Encodes the values and the timestamp of a log record by appending to the caller's string. A
 * value is first scanned for anything that forces quotes; if nothing does, it is copied as it is,
 * otherwise a second pass writes it quoted and escaped. Text and byte values share this path and
 * differ only in how they treat null.
 */
#include "src/frame/logfmt.h"

#include <cstdint>

#include "src/common/utf8.h"

namespace scopegate::logfmt {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A backslash alone does not force quotes; it is escaped only once something else does.
bool NeedsQuotes(std::string_view v) {
  for (size_t i = 0; i < v.size();) {
    const auto b = static_cast<uint8_t>(v[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(v.substr(i));
    if (r.code == utf8::kReplacement) return true;  // invalid byte or a real U+FFFD
    i += r.width;
  }
  return false;
}

// Unescaped stretches are copied in one piece, when the next escape or the end of the value is
// reached.
void AppendQuoted(std::string& out, std::string_view v) {
  out += '"';
  size_t copied = 0;  // v[copied, i) is still to be copied verbatim
  for (size_t i = 0; i < v.size();) {
    const auto b = static_cast<uint8_t>(v[i]);
    size_t width = 1;
    const char* escape = nullptr;
    char control[7] = {'\\', 'u', '0', '0', 0, 0, 0};
    if (b < 0x80) {
      switch (b) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        default:
          if (b < ' ') {
            control[4] = kHex[b >> 4];
            control[5] = kHex[b & 0xF];
            escape = control;
          }
      }
    } else {
      const utf8::Rune r = utf8::Decode(v.substr(i));
      width = r.width;
      if (r.code == utf8::kReplacement) escape = "\\ufffd";
    }
    if (escape != nullptr) {
      out.append(v.substr(copied, i - copied));
      out += escape;
      copied = i + width;
    }
    i += width;
  }
  out.append(v.substr(copied));
  out += '"';
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuotes(v)) {
    AppendQuoted(out, v);
  } else {
    out.append(v);
  }
}

// Pads with zeros on the left: 7 in two digits gives "07". `digits` must not exceed the nine
// places of `buf`, and higher digits that do not fit are dropped.
void AppendDigits(std::string& out, unsigned value, int digits) {
  char buf[9];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, digits);
}

}  // namespace

void AppendText(std::string& out, std::string_view value) {
  if (value == "null") {
    out += "\"null\"";
    return;
  }
  AppendValue(out, value);
}

void AppendBytes(std::string& out, std::string_view value) { AppendValue(out, value); }

void AppendTimestamp(std::string& out, const timespec& t) {
  struct tm tm;
  gmtime_r(&t.tv_sec, &tm);
  AppendDigits(out, static_cast<unsigned>(tm.tm_year + 1900), 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(tm.tm_mon + 1), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(tm.tm_mday), 2);
  out += 'T';
  AppendDigits(out, static_cast<unsigned>(tm.tm_hour), 2);
  out += ':';
  AppendDigits(out, static_cast<unsigned>(tm.tm_min), 2);
  out += ':';
  AppendDigits(out, static_cast<unsigned>(tm.tm_sec), 2);
  auto nanos = static_cast<unsigned>(t.tv_nsec);
  // Zero must be kept out of the loop below, which would never end on it. 5000000 ns is stripped
  // to 5 with three digits left, and the padding makes it ".005".
  if (nanos != 0) {
    int digits = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --digits;
    }
    out += '.';
    AppendDigits(out, nanos, digits);
  }
  out += 'Z';
}

}  // namespace scopegate::logfmt
