/*
 * Checks the port text by hand, then has Boost.URL parse the whole text, giving an owning URL or a
 * Go-style failure.
 */
#include "src/common/parse_url.h"

#include <string>

#include <boost/url/parse.hpp>

namespace scopegate {

namespace {

Failure ParseFailure(std::string_view text, std::string_view reason) {
  return Failure{"parse \"" + std::string(text) + "\": " + std::string(reason)};
}

// The port text (with its colon) when it is not all digits.
std::string_view InvalidPort(std::string_view text) {
  std::size_t scheme_end = text.find("//");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = text.substr(scheme_end + 2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Userinfo may hold a colon too: in "u:p@host" only "host" is searched for a port.
  authority = authority.substr(authority.rfind('@') == std::string_view::npos
                                   ? 0
                                   : authority.rfind('@') + 1);
  std::size_t colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  // Colons inside brackets belong to an IPv6 address: "[::1]" has no port, while "[::1]:8x" gives
  // ":8x".
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return {};
  }
  std::string_view port = authority.substr(colon);
  // The search starts after the colon, so a bare "host:" passes.
  if (port.find_first_not_of("0123456789", 1) == std::string_view::npos) return {};
  return port;
}

}  // namespace

Result<boost::urls::url> ParseUrl(std::string_view text) {
  if (std::string_view port = InvalidPort(text); !port.empty()) {
    return ParseFailure(text, "invalid port \"" + std::string(port) + "\" after host");
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return ParseFailure(text, parsed.error().message());
  // The parsed view points into text; the url owns its characters and can outlive it.
  return boost::urls::url(*parsed);
}

}  // namespace scopegate
