/*
 * Reads the proxy variables and decides for each target between a direct connection, a proxy URL
 * and a failure. The ProxySelector constructor turns the exception list into rules once, as
 * address ranges or name suffixes. For then lowers the target's host, has Bypass test it against
 * those rules, and parses the proxy value only when nothing matched. An unusable proxy value
 * therefore surfaces as a failure of For, not at construction, and only for targets that would go
 * through it. List entries and hosts are both lowered, so names compare without regard to case.
 */
#include "src/http/client/proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include <boost/url/parse.hpp>

#include "src/http/client/request.h"

namespace scopegate::http {

namespace {

namespace ip = boost::asio::ip;

std::string FirstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    // A variable set to the empty string counts as unset, so an empty HTTP_PROXY falls through to
    // http_proxy.
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<ip::address> ParseIp(std::string_view s) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

std::array<unsigned char, 16> Bytes(const ip::address& a, std::size_t* len) {
  std::array<unsigned char, 16> out{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
    *len = 4;
  } else {
    out = a.to_v6().to_bytes();
    *len = 16;
  }
  return out;
}

bool InRange(const ip::address& a, const ip::address& network, unsigned bits) {
  // An IPv4 address never matches an IPv6 range, nor the reverse, even when the IPv6 side is a
  // mapped IPv4 address.
  if (a.is_v4() != network.is_v4()) return false;
  std::size_t len = 0;
  auto x = Bytes(a, &len);
  auto y = Bytes(network, &len);
  for (std::size_t i = 0; i < len && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

// "a/n" as an address range, or nothing.
std::optional<std::pair<ip::address, unsigned>> ParseCidr(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseIp(s.substr(0, slash));
  std::string_view digits = s.substr(slash + 1);
  // Allowing only one to three digits keeps std::stoul below from throwing; a value such as 999
  // then fails the range check.
  if (!addr || digits.empty() || digits.size() > 3 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned bits = static_cast<unsigned>(std::stoul(std::string(digits)));
  if (bits > (addr->is_v4() ? 32u : 128u)) return std::nullopt;
  return std::make_pair(*addr, bits);
}

// Splits "host:port" or "[v6]:port"; nothing when there is no port.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view s) {
  // The last colon splits off the port: "[::1]:80" gives "::1" and "80". For a bare "::1" the part
  // before it is ":", which holds a colon but no brackets, so there is no port.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) {  // a bare IPv6 address has no port
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  }
  return std::make_pair(host, s.substr(colon + 1));
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromProcess() {
  return ProxyEnvironment{FirstSet("HTTP_PROXY", "http_proxy"), FirstSet("NO_PROXY", "no_proxy")};
}

ProxySelector::ProxySelector(const ProxyEnvironment& env) : http_proxy_(env.http_proxy) {
  std::string_view list = env.no_proxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = Lower(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      bypass_all_ = true;
      // Earlier rules are dropped and later entries go unread, since bypass_all_ already answers
      // for every host.
      rules_.clear();
      return;
    }
    Rule rule;
    if (auto cidr = ParseCidr(entry)) {
      rule.is_range = true;
      rule.network = cidr->first;
      rule.prefix_bits = cidr->second;
      rules_.push_back(std::move(rule));
      continue;
    }
    std::string_view host = entry;
    if (auto hp = SplitHostPort(entry)) {
      if (hp->first.empty()) continue;  // ":80" names no host
      host = hp->first;
      rule.port = std::string(hp->second);
    }
    if (auto addr = ParseIp(host)) {
      rule.is_range = true;
      rule.network = *addr;
      rule.prefix_bits = addr->is_v4() ? 32 : 128;
      rules_.push_back(std::move(rule));
      continue;
    }
    // "example.com" is stored as ".example.com" with matches_bare set; "*.example.com" and
    // ".example.com" give the same suffix without it.
    if (host.substr(0, 2) == "*.") host.remove_prefix(1);
    rule.matches_bare = host.front() != '.';
    rule.suffix = rule.matches_bare ? "." + std::string(host) : std::string(host);
    rules_.push_back(std::move(rule));
  }
}

bool ProxySelector::Bypass(const std::string& host, const std::string& port) const {
  if (host == "localhost") return true;
  auto addr = ParseIp(host);
  if (addr && addr->is_loopback()) return true;
  if (bypass_all_) return true;
  for (const Rule& r : rules_) {
    if (!r.port.empty() && r.port != port) continue;
    if (r.is_range) {
      if (addr && InRange(*addr, r.network, r.prefix_bits)) return true;
      continue;
    }
    // The leading dot of the suffix lets ".example.com" match "a.example.com" but not
    // "badexample.com". The bare name is compared separately, with the dot left off.
    bool suffix = host.size() >= r.suffix.size() &&
                  host.compare(host.size() - r.suffix.size(), r.suffix.size(), r.suffix) == 0;
    if (suffix || (r.matches_bare && host == std::string_view(r.suffix).substr(1))) return true;
  }
  return false;
}

Result<std::optional<boost::urls::url>> ProxySelector::For(boost::urls::url_view target) const {
  if (http_proxy_.empty() || target.scheme() != "http") return std::optional<boost::urls::url>();
  std::string host = Lower(target.host_address());
  if (Bypass(host, std::string(EffectivePort(target)))) return std::optional<boost::urls::url>();
  // A value without a scheme (or without a host) is read as "http://" + value.
  std::string text = http_proxy_;
  // "proxy:3128" parses as scheme "proxy" with no host, so an empty host leads to the second
  // attempt just as a parse error does. The parsed view points into text, which must stay
  // unchanged until the result is copied into an owning url.
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || parsed->host().empty()) {
    text = "http://" + http_proxy_;
    parsed = boost::urls::parse_absolute_uri(text);
  }
  if (!parsed || parsed->host().empty()) {
    return Failure{"invalid proxy address: not a URL"};
  }
  if (parsed->scheme() != "http") {
    // The value itself may hold a password: it is not repeated.
    return Failure{"invalid proxy address: unsupported scheme " + Quote(parsed->scheme())};
  }
  return std::optional<boost::urls::url>(boost::urls::url(*parsed));
}

}  // namespace scopegate::http
