/*
 * Decides from the Accept-Encoding header whether a gzip answer may be sent. AcceptsGzip cuts the
 * list at its commas, working on views of the header, and the helpers check each piece. The
 * weights of gzip and "*" are noted separately and weighed only at the end, because their order in
 * the list does not matter. One malformed element refuses gzip, even after a good one.
 */
#include "src/http/accept_encoding.h"

#include <iterator>
#include <optional>
#include <string_view>

#include <boost/beast/core/string.hpp>

namespace scopegate::http {

namespace {

bool IsTokenChar(char c) {
  // Written as ranges because std::isalnum depends on the locale and is undefined for most
  // negative char values.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A weight: "0", "1", or either with up to three decimals ("0.5", "1.000"), in thousandths.
std::optional<int> Weight(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  int whole = s[0] - '0', thousandths = 0;
  if (s.size() > 1) {
    // Five characters are the digit, the point and three decimals. "0." passes too, with no
    // decimals to add.
    if (s[1] != '.' || s.size() > 5) return std::nullopt;
    int scale = 100;
    for (char c : s.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      // For "0.25" this adds 2 * 100 and then 5 * 10, giving 250.
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

}  // namespace

bool AcceptsGzip(const boost::beast::http::fields& headers) {
  auto [first, last] = headers.equal_range(boost::beast::http::field::accept_encoding);
  // The empty range is tested first, since std::next must not step past its end.
  if (first == last || std::next(first) != last) return false;
  std::string_view list = first->value();
  if (list.size() > kMaxAcceptEncodingBytes) return false;
  std::optional<int> gzip, any;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view element = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (element.empty()) continue;  // empty list elements are allowed
    int weight = 1000;
    const std::size_t semicolon = element.find(';');
    const std::string_view coding = Trim(element.substr(0, semicolon));
    if (!IsToken(coding)) return false;
    if (semicolon != std::string_view::npos) {
      // All that follows the first semicolon is one parameter, so "gzip;q=1;x" fails in Weight on
      // "1;x".
      const std::string_view parameter = Trim(element.substr(semicolon + 1));
      if (parameter.size() < 2 || !boost::beast::iequals(parameter.substr(0, 2), "q=")) {
        return false;
      }
      std::optional<int> q = Weight(parameter.substr(2));
      if (!q) return false;
      weight = *q;
    }
    if (boost::beast::iequals(coding, "gzip") || boost::beast::iequals(coding, "x-gzip")) {
      // When gzip or x-gzip is repeated, the last weight counts.
      gzip = weight;
    } else if (coding == "*") {
      any = weight;
    }
  }
  // "gzip;q=0, *" is refused because gzip's own 0 overrides the 1000 of "*", while "br, *;q=0.5"
  // is accepted on 500.
  return gzip ? *gzip > 0 : any && *any > 0;
}

}  // namespace scopegate::http
