#include "src/http/router.h"

#include <algorithm>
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
  if (Find(method, path) != nullptr) return;
  routes_.push_back(Entry{std::move(method), std::move(path), id});
}

const Router::Entry* Router::Find(std::string_view method, std::string_view path) const {
  for (const Entry& e : routes_) {
    if (e.path == path && e.method == method) return &e;
  }
  return nullptr;
}

// A route of `method` whose path equals the cleaned `path` when letter case and one
// trailing "/" are ignored.
const Router::Entry* Router::FindFixedPath(std::string_view method,
                                           std::string_view path) const {
  const std::string cleaned = CleanPath(path);
  const std::string_view wanted = WithoutTrailingSlash(cleaned);
  for (const Entry& e : routes_) {
    if (e.method == method && EqualIgnoringCase(WithoutTrailingSlash(e.path), wanted)) {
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
    if ((path == "*" || e.path == path) && e.method != "OPTIONS" &&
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
      if (const Entry* e = Find(method, path.substr(0, path.size() - 1))) {
        return Redirect(method, e->path, target);
      }
    }
    if (const Entry* e = FindFixedPath(method, path)) return Redirect(method, e->path, target);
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
