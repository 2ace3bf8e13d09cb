#include "src/http/router.h"

#include <algorithm>
#include <array>
#include <utility>

namespace scopegate::http {
namespace {

constexpr std::string_view kPlainType = "text/plain; charset=utf-8";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// A parameter segment of a registered path: ":" and a name.
bool IsParameter(std::string_view segment) { return !segment.empty() && segment[0] == ':'; }

// Whether the request path segment `segment` can stand for a parameter.
bool FillsParameter(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != "..";
}

// Cuts the first segment (up to the next "/" or the end) off `path`; `last` tells whether
// it was the final one.
std::string_view NextSegment(std::string_view& path, bool& last) {
  const std::size_t slash = path.find('/');
  last = slash == std::string_view::npos;
  const std::string_view segment = path.substr(0, slash);
  path = last ? std::string_view() : path.substr(slash + 1);
  return segment;
}

// Whether `path` matches the registered `pattern`; with `fold`, fixed segments are compared
// ignoring ASCII letter case.
bool Matches(std::string_view pattern, std::string_view path, bool fold) {
  if (pattern.find(':') == std::string_view::npos) {
    return fold ? EqualIgnoringCase(pattern, path) : pattern == path;
  }
  for (;;) {
    bool pattern_last = false, path_last = false;
    const std::string_view want = NextSegment(pattern, pattern_last);
    const std::string_view got = NextSegment(path, path_last);
    const bool same = IsParameter(want) ? FillsParameter(got)
                      : fold            ? EqualIgnoringCase(want, got)
                                        : want == got;
    if (!same || pattern_last != path_last) return false;
    if (pattern_last) return true;
  }
}

// Bytes that a path segment holds unescaped (RFC 3986 pchar without "%").
constexpr std::array<bool, 256> kSegmentByte = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@")) t[c] = true;
  return t;
}();

// The registered `pattern` with each parameter replaced by the segment of `path` (which
// matches it) in escaped form.
std::string Expand(std::string_view pattern, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (pattern.find(':') == std::string_view::npos) return std::string(pattern);
  std::string out;
  for (bool last = false; !last;) {
    bool path_last = false;
    const std::string_view want = NextSegment(pattern, last);
    const std::string_view got = NextSegment(path, path_last);
    if (IsParameter(want)) {
      for (char ch : got) {
        const auto c = static_cast<unsigned char>(ch);
        if (kSegmentByte[c]) {
          out.push_back(ch);
        } else {
          out.push_back('%');
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        }
      }
    } else {
      out += want;
    }
    if (!last) out.push_back('/');
  }
  return out;
}

std::string_view WithoutTrailingSlash(std::string_view p) {
  return p.size() > 1 && p.back() == '/' ? p.substr(0, p.size() - 1) : p;
}

// The canonical form of a URL path: runs of "/" joined, "." elements dropped, ".." dropping
// the element before it but never climbing above the root, a leading "/" added, a trailing
// "/" (or a trailing "." element) kept as "/".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string out = "/";
  bool trailing = p.size() > 1 && p.back() == '/';
  std::size_t r = p[0] == '/' ? 1 : 0;
  const std::size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && r + 1 == n) {
      trailing = true;
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '/') {
      r += 2;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 3;
      out.resize(std::max<std::size_t>(1, out.rfind('/')));
    } else {
      if (out.size() > 1) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (trailing && out.size() > 1) out.push_back('/');
  return out;
}

// Bytes outside ASCII written as "%" and two lowercase hex digits.
std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Response PlainError(unsigned status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", kPlainType);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

Response Redirect(std::string_view method, std::string_view path, const Target& target) {
  std::string location(path);
  if (target.has_query) {
    location += '?';
    location += target.raw_query;
  }
  location = HexEscapeNonAscii(location);

  Response r;
  r.status = method == "GET" ? 301 : 307;
  r.headers.emplace_back("Location", location);
  if (method == "GET") {
    r.headers.emplace_back("Content-Type", kHtmlType);
    r.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return r;
}

}  // namespace

void Router::Handle(std::string method, std::string path, HandlerId id) {
  for (const Entry& e : routes_) {
    if (e.path == path && e.method == method) return;
  }
  routes_.push_back(Entry{std::move(method), std::move(path), id});
}

const Router::Entry* Router::Find(std::string_view method, std::string_view path) const {
  for (const Entry& e : routes_) {
    if (e.method == method && Matches(e.path, path, false)) return &e;
  }
  return nullptr;
}

// A route of `method` that the cleaned `path` matches when letter case and one trailing
// "/" are ignored.
const Router::Entry* Router::FindFixedPath(std::string_view method,
                                           std::string_view path) const {
  const std::string cleaned = CleanPath(path);
  const std::string_view wanted = WithoutTrailingSlash(cleaned);
  for (const Entry& e : routes_) {
    if (e.method == method && Matches(WithoutTrailingSlash(e.path), wanted, true)) {
      return &e;
    }
  }
  return nullptr;
}

// The methods with a route for `path` in ascending order, then OPTIONS; empty when the
// path has no route.
std::string Router::AllowValue(std::string_view path) const {
  std::vector<std::string_view> methods;
  for (const Entry& e : routes_) {
    if ((path == "*" || Matches(e.path, path, false)) && e.method != "OPTIONS" &&
        std::find(methods.begin(), methods.end(), e.method) == methods.end()) {
      methods.push_back(e.method);
    }
  }
  if (methods.empty()) return {};
  std::sort(methods.begin(), methods.end());
  std::string allow;
  for (std::string_view m : methods) {
    allow += m;
    allow += ", ";
  }
  allow += "OPTIONS";
  return allow;
}

std::variant<Router::HandlerId, Response> Router::Route(std::string_view method,
                                                        const Target& target) const {
  const std::string_view path = target.path;
  if (target.asterisk && method == "OPTIONS") return AsteriskOptions();
  if (const Entry* e = Find(method, path)) return e->id;

  const bool has_routes = std::any_of(routes_.begin(), routes_.end(),
                                      [&](const Entry& e) { return e.method == method; });
  if (has_routes && path != "/") {
    if (path.size() > 1 && path.back() == '/') {
      const std::string_view trimmed = path.substr(0, path.size() - 1);
      if (const Entry* e = Find(method, trimmed)) {
        return Redirect(method, Expand(e->path, trimmed), target);
      }
    }
    if (const Entry* e = FindFixedPath(method, path)) {
      return Redirect(method, Expand(e->path, WithoutTrailingSlash(CleanPath(path))), target);
    }
  }

  const std::string allow = AllowValue(target.asterisk ? "*" : path);
  if (!allow.empty()) {
    if (method == "OPTIONS") {
      Response r;
      r.headers.emplace_back("Allow", allow);
      return r;
    }
    Response r = PlainError(405, "Method Not Allowed");
    r.headers.emplace_back("Allow", allow);
    return r;
  }
  return PlainError(404, "404 page not found");
}

Response Router::AsteriskOptions() {
  Response r;
  r.headers.emplace_back("Content-Length", "0");
  return r;
}

}  // namespace scopegate::http
