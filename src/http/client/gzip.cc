/*
 * Inflates gzip data pulled from a source and pushes it to a sink in pieces of at most 64 KiB.
 * GunzipStream holds the loop: refill the input, inflate into one buffer, clip to the limit,
 * deliver, then act on zlib's return code. Gunzip runs the same loop over text in memory, with a
 * source that gives the text once and a sink that appends.
 */
#include "src/http/client/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace scopegate::http {

namespace {

constexpr int kGzipWindowBits = 16 + MAX_WBITS;  // gzip wrapper only, no zlib or raw
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

std::optional<std::string> GunzipStream(const GunzipSource& source, const GunzipSink& sink,
                                        std::size_t limit, const std::string& too_large) {
  Result<std::string_view> first = source();
  if (!first.ok()) return first.error();
  if (first->empty()) return std::nullopt;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return "gzip: cannot initialise decoder";
  std::optional<std::string> failure;
  std::string_view rest = *first;
  bool source_done = false;
  auto out = std::make_unique<unsigned char[]>(kChunk);
  std::size_t total = 0;
  // Takes the source's next piece once the input in hand is used up; false when it fails.
  auto refill = [&] {
    // Pulls only when nothing is left in hand, because the next call to the source ends the
    // validity of the piece that next_in points into.
    if (z.avail_in != 0 || !rest.empty() || source_done) return true;
    Result<std::string_view> next = source();
    if (!next.ok()) {
      failure = next.error();
      return false;
    }
    rest = *next;
    source_done = rest.empty();
    return true;
  };
  for (;;) {
    if (!refill()) break;
    if (z.avail_in == 0 && !rest.empty()) {  // zlib counts input in 32 bits
      std::size_t n = std::min<std::size_t>(rest.size(), 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
      z.avail_in = static_cast<uInt>(n);
      rest.remove_prefix(n);
    }
    z.next_out = out.get();
    z.avail_out = static_cast<uInt>(kChunk);
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = kChunk - z.avail_out;
    // total never exceeds limit, so the subtraction cannot wrap. With limit 100 and total 90, 15
    // produced bytes are cut to 10 and delivered before the failure; exactly 100 passes.
    const bool over = produced > limit - total;
    if (over) produced = limit - total;
    total += produced;
    if (produced > 0) {
      Status taken = sink(std::string_view(reinterpret_cast<const char*>(out.get()), produced));
      if (!taken.ok()) {
        failure = taken.error();
        break;
      }
    }
    if (over) {
      failure = too_large;
      break;
    }
    const bool input_done = z.avail_in == 0 && rest.empty() && source_done;
    if (rc == Z_STREAM_END) {
      // A member may end exactly where a piece does, so the source is asked again before the
      // stream counts as over.
      if (!refill()) break;
      if (z.avail_in == 0 && rest.empty()) break;
      inflateReset(&z);  // another member follows
      continue;
    }
    if (rc == Z_OK) continue;
    // Lack of input is no error while the source may have more; refill fetches it on the next
    // pass.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && rest.empty() && !source_done) continue;
    if (rc == Z_BUF_ERROR && input_done) {
      failure = "unexpected EOF";
    } else {
      failure = std::string("gzip: ") + (z.msg != nullptr ? z.msg : "invalid data");
    }
    break;
  }
  inflateEnd(&z);
  return failure;
}

Gunzipped Gunzip(std::string_view coded, std::size_t limit, const std::string& too_large) {
  Gunzipped out;
  bool given = false;
  auto source = [&]() -> Result<std::string_view> {
    if (given) return std::string_view();
    given = true;
    return coded;
  };
  auto sink = [&](std::string_view piece) -> Status {
    out.data.append(piece.data(), piece.size());
    return Ok{};
  };
  out.failure = GunzipStream(source, sink, limit, too_large);
  return out;
}

}  // namespace scopegate::http
