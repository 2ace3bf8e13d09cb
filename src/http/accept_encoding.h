// Whether a client accepts a gzip-coded answer, by the Accept-Encoding rules: a list of
// codings, each with an optional weight ("gzip;q=0.5"), compared without regard to case; gzip
// (or its alias x-gzip) is acceptable when its weight, or else the weight of "*", is above 0.
// Anything doubtful counts as not accepting gzip, so that the client gets the identity coding
// every client reads: a header given more than once, one longer than kMaxAcceptEncodingBytes,
// and one that does not follow the grammar.
//
// Thread safety: a plain function of its argument.
#ifndef SCOPEGATE_HTTP_ACCEPT_ENCODING_H_
#define SCOPEGATE_HTTP_ACCEPT_ENCODING_H_

#include <cstddef>

#include <boost/beast/http/fields.hpp>

namespace scopegate::http {

inline constexpr std::size_t kMaxAcceptEncodingBytes = 1024;

bool AcceptsGzip(const boost::beast::http::fields& headers);

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_ACCEPT_ENCODING_H_
