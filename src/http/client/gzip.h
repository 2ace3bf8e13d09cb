// Gunzip: decoding of gzip-coded answer bodies.
//
// Thread safety: a pure function.
#ifndef SCOPEGATE_HTTP_CLIENT_GZIP_H_
#define SCOPEGATE_HTTP_CLIENT_GZIP_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace scopegate::http {

struct Gunzipped {
  std::string data;                    // the bytes decoded, up to a failure
  std::optional<std::string> failure;  // why decoding stopped early
};

// Decodes `coded`, one gzip member or several in a row, into at most `limit` bytes. Empty
// input decodes to nothing. Input that is not gzip, is corrupt, ends inside a member or
// decodes to more than `limit` bytes gives a failure (`too_large` for the last) together
// with the bytes decoded before it.
Gunzipped Gunzip(std::string_view coded, std::size_t limit, const std::string& too_large);

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_CLIENT_GZIP_H_
