// Credential: what a request presents to be authenticated, read from its headers: the
// token of "X-Auth-Token", the value of the session cookie that "X-Session-Id" selects, the
// identity service that validates the token, and the key under which the decision is
// cached and concurrent validations are collapsed.
//
// Thread safety: plain values and pure functions.
#ifndef SCOPEGATE_AUTH_CREDENTIAL_H_
#define SCOPEGATE_AUTH_CREDENTIAL_H_

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace scopegate {

struct Credential {
  std::string token;           // the first "X-Auth-Token" value; never empty
  std::string session_cookie;  // the selected session cookie's value, possibly empty
  bool keystone;               // tokens longer than 100 bytes are Keystone's
  std::string cache_key;       // CacheKey(session_cookie, token)
};

// The credential of a request, or nothing when it has no token (no "X-Auth-Token", or an
// empty first value). Header names match ignoring case; blanks around values do not count.
//
// The session cookie is named "session" followed by the first byte of the first
// "X-Session-Id" value ("session" alone when there is none). Its value is that of the first
// cookie of that name in the "Cookie" lines, in order: each line is a list of name=value
// pairs separated by ";", blanks around pairs and names are ignored, and enclosing double
// quotes are removed from values. A pair whose name is not an HTTP token, or whose value
// holds a byte outside 0x20-0x7E or a double quote, ";" or backslash, is skipped.
std::optional<Credential> ReadCredential(const boost::beast::http::fields& headers);

// The cache key of a (session cookie value, token) pair: the SHA-256 digest (32 bytes) of
// the cookie value's length as 8 big-endian bytes, the cookie value and the token. The
// length prefix keeps distinct pairs apart ("ab"+"c" is not "a"+"bc"); the digest keeps
// credentials out of the cache in the clear.
std::string CacheKey(std::string_view session_cookie, std::string_view token);

}  // namespace scopegate

#endif  // SCOPEGATE_AUTH_CREDENTIAL_H_
