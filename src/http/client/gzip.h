// Gunzip: decoding of gzip-coded answer bodies, whole in memory or streamed from a source
// into a sink.
//
// Thread safety: pure functions.
#ifndef SCOPEGATE_HTTP_CLIENT_GZIP_H_
#define SCOPEGATE_HTTP_CLIENT_GZIP_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/result.h"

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

// The coded bytes piece by piece; an empty piece is the end. A piece stays valid until the
// next call.
using GunzipSource = std::function<Result<std::string_view>()>;
// Takes the decoded bytes in order.
using GunzipSink = std::function<Status(std::string_view)>;

// Gunzip over a source and a sink: the same decoding, limit and failures, plus the failure of
// the source or the sink, which stops decoding. Gives the failure, if any.
std::optional<std::string> GunzipStream(const GunzipSource& source, const GunzipSink& sink,
                                        std::size_t limit, const std::string& too_large);

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_CLIENT_GZIP_H_
