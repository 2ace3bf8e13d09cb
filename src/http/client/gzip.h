// Gunzip: decoding of gzip-coded answer bodies.
//
// Thread safety: a pure function.
#ifndef SCOPEGATE_HTTP_CLIENT_GZIP_H_
#define SCOPEGATE_HTTP_CLIENT_GZIP_H_

#include <optional>
#include <string>
#include <string_view>

namespace scopegate::http {

struct Gunzipped {
  std::string data;                    // the bytes decoded, up to a failure
  std::optional<std::string> failure;  // why decoding stopped early
};

// Decodes `coded`, one gzip member or several in a row. Empty input decodes to nothing.
// Input that is not gzip, is corrupt or ends inside a member gives a failure together with
// the bytes decoded before it.
Gunzipped Gunzip(std::string_view coded);

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_CLIENT_GZIP_H_
