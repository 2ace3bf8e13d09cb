// The answer's framing bytes against those Beast's serializer writes for the same message:
// every status, version, keep-alive wish, body size around the chunking bound and set of
// handler fields below must give the same bytes on the wire and the same keep-alive.
#include "src/http/server/answer_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

namespace scopegate::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Both sides get this same fixed date, so the bytes can't differ by the clock.
constexpr std::string_view kDate = "Thu, 17 Dec 2026 22:08:57 GMT";
// The bound is inclusive: a body of 2048 bytes still goes out with its length, and one of 2049 is
// the first to be chunked.
constexpr std::uint64_t kMaxUnchunked = 2048;

struct Wire {
  std::string bytes;
  bool keep_alive;
};

// The message built field by field and written by Beast's serializer.
Wire BeastWire(unsigned status, const Fields& fields, unsigned version, bool keep_alive,
               const std::string& body, bool head_only) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
  for (const auto& [name, value] : fields) res.insert(name, value);
  // This replaces a date the handler gave, as field names match in any case: the set with the 2001
  // date must still go out with kDate.
  res.set(bhttp::field::date, kDate);
  res.body() = body;
  if (body.size() <= kMaxUnchunked) {
    res.content_length(body.size());
  } else if (version >= 11) {
    res.chunked(true);
  } else {
    // HTTP/1.0 has no chunked coding, so closing the connection marks the end of a large body. A
    // wish to keep it alive is overridden here, before it is written into the message.
    keep_alive = false;
  }
  res.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::string_body> sr{res};
  // Splitting makes the serializer hand out the header apart from the body, so that the loop below
  // can stop at the end of the header with no body bytes in `out`.
  sr.split(head_only);
  std::string out;
  boost::system::error_code ec;
  while (!(head_only ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
      }
      // The serializer moves on by what is consumed; without this call the loop would get the same
      // buffers again and never end.
      sr.consume(beast::buffer_bytes(buffers));
    });
    EXPECT_FALSE(ec);
  }
  return {out, res.keep_alive()};
}

// The same answer framed by FrameAnswer, its body around as the server sends it.
Wire FramedWire(unsigned status, const Fields& fields, unsigned version, bool keep_alive,
                const std::string& body, bool head_only) {
  AnswerFrame frame = FrameAnswer(status, fields, kDate, version, keep_alive, body.size(),
                                  kMaxUnchunked);
  std::string out = frame.head;
  // The head is the one made for the full body size, so a head-only answer still declares the body
  // it leaves out.
  if (!head_only) {
    if (frame.framing == BodyFraming::kChunked) {
      // The whole body travels as one chunk: 2049 bytes give "801\r\n", the body, then the closing
      // bytes.
      out += ChunkSizeLine(body.size()) + body + std::string(kLastChunkAfterBody);
    } else {
      out += body;
    }
  }
  return {out, frame.keep_alive};
}

TEST(AnswerFrameTest, SameBytesAsBeastWrites) {
  // The less plain sets hold blanks around a value, and a Content-Length and a date of the
  // handler's own, which meet those the framing sets.
  const Fields field_sets[] = {
      {},
      {{"Content-Type", "application/json"}},
      {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
      {{"Location", " /graph?g0.expr=up \t"}, {"Content-Type", "text/html; charset=utf-8"}},
      {{"Allow", "GET, POST, OPTIONS"}, {"Content-Length", "0"}},
      {{"date", "Mon, 01 Jan 2001 00:00:00 GMT"}, {"Content-Type", "application/json"}},
  };
  int compared = 0;
  for (const Fields& fields : field_sets) {
    for (unsigned status : {200u, 204u, 301u, 400u, 404u, 422u, 500u, 503u, 299u, 599u}) {
      for (unsigned version : {10u, 11u}) {
        for (bool keep_alive : {true, false}) {
          for (std::size_t size : {0ul, 130ul, 2048ul, 2049ul, 100000ul}) {
            for (bool head_only : {false, true}) {
              const std::string body(size, 'x');
              const Wire want = BeastWire(status, fields, version, keep_alive, body, head_only);
              const Wire got = FramedWire(status, fields, version, keep_alive, body, head_only);
              // ASSERT stops at the first mismatch, as a fault in the framing would otherwise
              // print bodies of up to 100000 bytes many times over.
              ASSERT_EQ(got.bytes, want.bytes)
                  << "status " << status << ", HTTP/" << version << ", keep-alive "
                  << keep_alive << ", " << size << " bytes, head only " << head_only;
              ASSERT_EQ(got.keep_alive, want.keep_alive);
              ++compared;
            }
          }
        }
      }
    }
  }
  // 2400 combinations; the factors follow the lists above and must change with them.
  EXPECT_EQ(compared, 6 * 10 * 2 * 2 * 5 * 2);
}

TEST(AnswerFrameTest, ChunkSizeLinesAreLowercaseHex) {
  // 2049 is 8 * 256 + 1, hence 801 with its inner zero kept; the largest 64-bit size needs the
  // full 16 digits.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0\r\n"}, {1, "1\r\n"}, {2049, "801\r\n"}, {0xabcdef, "abcdef\r\n"},
      {~0ull, "ffffffffffffffff\r\n"}};
  for (const auto& [size, line] : cases) EXPECT_EQ(ChunkSizeLine(size), line) << size;
}

}  // namespace
}  // namespace scopegate::http
