// ParseUrl: reads an absolute URL as Go's url.Parse would accept it for an outgoing request,
// with Go's failure texts: `parse "TEXT": reason`.
//
// Boost.URL alone reads "http://host:abc/x" as a host with an empty port followed by the path
// "abc/x", which would send a request to another port than the one configured; a port here
// is every character after the last colon of the authority, and must be all digits.
//
// Thread safety: a pure function.
#ifndef SCOPEGATE_COMMON_PARSE_URL_H_
#define SCOPEGATE_COMMON_PARSE_URL_H_

#include <string_view>

#include <boost/url/url.hpp>

#include "src/common/result.h"

namespace scopegate {

Result<boost::urls::url> ParseUrl(std::string_view text);

}  // namespace scopegate

#endif  // SCOPEGATE_COMMON_PARSE_URL_H_
