#include "src/http/client/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace scopegate::http {

namespace {

constexpr int kGzipWindowBits = 16 + MAX_WBITS;  // gzip wrapper only, no zlib or raw
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

Gunzipped Gunzip(std::string_view coded, std::size_t limit, const std::string& too_large) {
  Gunzipped out;
  if (coded.empty()) return out;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) {
    out.failure = "gzip: cannot initialise decoder";
    return out;
  }
  std::string_view rest = coded;
  for (;;) {
    if (z.avail_in == 0 && !rest.empty()) {  // zlib counts input in 32 bits
      std::size_t n = std::min<std::size_t>(rest.size(), 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
      z.avail_in = static_cast<uInt>(n);
      rest.remove_prefix(n);
    }
    std::size_t had = out.data.size();
    out.data.resize(had + kChunk);
    z.next_out = reinterpret_cast<Bytef*>(out.data.data() + had);
    z.avail_out = static_cast<uInt>(kChunk);
    int rc = inflate(&z, Z_NO_FLUSH);
    out.data.resize(had + kChunk - z.avail_out);
    if (out.data.size() > limit) {
      out.data.resize(limit);
      out.failure = too_large;
      break;
    }
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0 && rest.empty()) break;
      inflateReset(&z);  // another member follows
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && rest.empty()) {
      out.failure = "unexpected EOF";
    } else {
      out.failure = std::string("gzip: ") + (z.msg != nullptr ? z.msg : "invalid data");
    }
    break;
  }
  inflateEnd(&z);
  return out;
}

}  // namespace scopegate::http
