// The bytes of one HTTP/1.1 request of the client, and the credential rules of redirects.
//
// Thread safety: pure functions.
#ifndef SCOPEGATE_HTTP_CLIENT_REQUEST_H_
#define SCOPEGATE_HTTP_CLIENT_REQUEST_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "src/common/result.h"

namespace scopegate::http {

struct OutgoingRequest {
  boost::beast::http::verb method;
  boost::urls::url_view url;                       // http or https, with a host
  const boost::beast::http::fields* headers;       // the caller's fields
  std::string_view user_agent;                     // sent unless the caller's fields have one
  std::string_view accept_encoding;                // added as Accept-Encoding when set
  std::optional<boost::urls::url_view> proxy;      // absolute-form target and proxy login
};

// The bytes of one request in three pieces. The middle one is the URL's own target text, not
// a copy: a forwarded query may be many megabytes, and copying it would hold up the thread.
struct RequestBytes {
  std::string head;         // method, blank, and what the target needs before the URL's text
  std::string_view target;  // the URL's encoded target; valid while the URL's buffer is
  std::string tail;         // " HTTP/1.1", the fields and the empty line

  std::array<boost::asio::const_buffer, 3> Buffers() const {
    return {boost::asio::buffer(head), boost::asio::buffer(target), boost::asio::buffer(tail)};
  }
  // The same with `query` after the target and a "?", for a query given apart from the URL.
  std::array<boost::asio::const_buffer, 5> Buffers(std::string_view query) const {
    return {boost::asio::buffer(head), boost::asio::buffer(target), boost::asio::buffer("?", 1),
            boost::asio::buffer(query), boost::asio::buffer(tail)};
  }
};

// Serialises the request: request line (origin-form, or absolute-form through a proxy),
// Host (host and port as the URL writes them), User-Agent, "Content-Length: 0" for POST,
// Authorization from the URL's user info, Proxy-Authorization from the proxy's, the
// caller's fields and Accept-Encoding. Fails on a field name that is not a token or a value
// holding a control character. The result refers to `r.url`'s buffer.
Result<RequestBytes> SerializeRequest(const OutgoingRequest& r);

// Whether `name` is a field name (a token) and `value` a field value (no control character
// but tab), as SerializeRequest requires of the caller's fields.
bool ValidFieldName(std::string_view name);
bool ValidFieldValue(std::string_view value);

// Whether the caller's fields could carry gzip: true when they name no Accept-Encoding.
bool MayAskGzip(const boost::beast::http::fields& headers);

// Whether a coded answer the client did not ask for itself is kept as it came: when the
// caller's fields name no Accept-Encoding, or ask for gzip (the caller relays the coded
// bytes). A caller that asks for another coding (identity) has a gzip answer decoded.
bool KeepsCoding(const boost::beast::http::fields& headers);

// The URL's port, or its scheme's default when it has none: 443 for https, else 80. Refers to
// the URL's text or to static storage.
std::string_view EffectivePort(boost::urls::url_view u);

// Scheme, host and effective port, lower case: "https://example.com:443".
std::string Origin(boost::urls::url_view u);

// Removes the fields that carry credentials (X-Auth-Token, X-Subject-Token, Cookie,
// Authorization and their kin) before a redirect leaves the first request's origin.
void DropCredentials(boost::beast::http::fields& headers);

// The URL as failure texts show it: a password becomes "***".
std::string Redacted(boost::urls::url_view u);

// Go's %q of `s`: in double quotes, with quotes, backslashes and control bytes escaped.
std::string Quote(std::string_view s);

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_CLIENT_REQUEST_H_
