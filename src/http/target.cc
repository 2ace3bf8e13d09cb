/*
 * Checks and splits a request target in one pass from the outside in. ParseTarget rejects control
 * bytes, takes off the scheme, then the query, then the authority, and percent-decodes what
 * remains as the path. The authority goes through CheckAuthority and CheckHost only to be
 * validated; nothing of it is kept. The helpers work on views into the caller's text, and the
 * parts that are kept are copied into the Target.
 */
#include "src/http/target.h"

#include <algorithm>
#include <array>

namespace scopegate::http {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Requires IsHex(c). Setting bit 0x20 lowers a letter's case, so 'B' and 'b' both give 11.
int HexValue(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control bytes.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// Bytes an authority's host may hold unescaped (RFC 3986 reg-name, IP literals and the
// few extra characters browsers send).
constexpr std::array<bool, 256> kHostByte = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  // "%" is absent because CheckHost handles escapes before it looks here.
  for (unsigned char c : std::string_view("-_.~!$&'()*+,;=:[]<>\"")) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

// Bytes userinfo may hold; escapes are checked separately.
constexpr std::array<bool, 256> kUserinfoByte = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("-._:~!$&'()*+,;=%@")) t[c] = true;
  return t;
}();

// Decodes "%XX" escapes; nothing else changes. Fails on a malformed escape.
Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return Failure{"invalid URL escape \"" + std::string(s.substr(i, 3)) + "\""};
    }
    // "%2F" gives 2 << 4 | 15 = 47, a "/". The output is not scanned again, so "%2541" becomes
    // "%41" and stays so.
    out.push_back(static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// Accepts no port at all, a bare ":" and ":" followed by digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  return port[0] == ':' && std::all_of(port.begin() + 1, port.end(), IsDigit);
}

// The host of an authority: a bracketed IP literal or a name, each with an optional
// numeric port. In a name, "%" may only escape bytes outside ASCII, or be "%25".
Status CheckHost(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host[0] == '[') {
    // For "[::1]:80" the bracket closes at index 4, leaving ":80" as the port and "::1" as the
    // name.
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Failure{"missing ']' in host"};
    if (!ValidOptionalPort(host.substr(close + 1))) return Failure{"invalid port after host"};
    name = host.substr(1, close - 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return Failure{"invalid port after host"};
    name = host.substr(0, colon);
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size() || !IsHex(name[i + 1]) || !IsHex(name[i + 2])) {
        return Failure{"invalid URL escape in host"};
      }
      // A first digit below 8 means an ASCII byte: "%41" is refused, while "%C3" and "%25" pass.
      if (HexValue(name[i + 1]) < 8 && name.substr(i, 3) != "%25") {
        return Failure{"invalid URL escape in host"};
      }
      i += 2;
    } else if (!kHostByte[static_cast<unsigned char>(c)]) {
      return Failure{"invalid character in host name"};
    }
  }
  return Ok{};
}

Status CheckAuthority(std::string_view authority) {
  // The last "@" ends the userinfo, so "a@b@host" has userinfo "a@b"; the table above allows "@"
  // for this reason.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return CheckHost(authority);
  if (Status s = CheckHost(authority.substr(at + 1)); !s.ok()) return s;
  const std::string_view userinfo = authority.substr(0, at);
  if (!std::all_of(userinfo.begin(), userinfo.end(),
                   [](char c) { return kUserinfoByte[static_cast<unsigned char>(c)]; })) {
    return Failure{"invalid userinfo"};
  }
  // Decoded only to find malformed escapes, which the byte table cannot see; the text is dropped.
  if (auto decoded = PercentDecode(userinfo); !decoded.ok()) return decoded.failure();
  return Ok{};
}

// Splits off a leading "scheme:"; the scheme is empty when the text has none.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Failure{"missing protocol scheme"};
      return std::pair{s.substr(0, i), s.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), s};
}

}  // namespace

Result<Target> ParseTarget(std::string_view request_target) {
  if (HasControlByte(request_target)) return Failure{"invalid control character in URL"};
  if (request_target.empty()) return Failure{"empty url"};
  Target t;
  if (request_target == "*") {
    t.path = "*";
    t.asterisk = true;
    return t;
  }

  auto split = SplitScheme(request_target);
  if (!split.ok()) return split.failure();
  auto [scheme, rest] = *split;

  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    t.has_query = true;
    t.raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (scheme.empty()) return Failure{"invalid URI for request"};
    return t;  // opaque absolute form ("http:x"): no path to route
  }
  // Only after a scheme does "//" begin an authority; in origin form "//a/b" is simply a path.
  if (!scheme.empty() && rest.starts_with("//")) {
    // The search starts past the two slashes: in "//h/p" it finds index 3, which makes the
    // authority one character long.
    const std::size_t slash = rest.find('/', 2);
    const std::string_view authority = rest.substr(2, slash == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : slash - 2);
    if (Status s = CheckAuthority(authority); !s.ok()) return s.failure();
    // Without a slash the path ends up empty, not "/".
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto path = PercentDecode(rest);
  if (!path.ok()) return path.failure();
  t.path = std::move(*path);
  return t;
}

}  // namespace scopegate::http
