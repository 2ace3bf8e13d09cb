// AnswerFrame: the bytes that go around an answer's body on the wire: the status line, the
// handler's header fields in their order, then Date, the body's framing (Content-Length, or
// chunked coding) and Connection as keep-alive requires for the client's version. The bytes
// are those Beast's serializer writes for the same message, built directly: one string and
// no field list.
//
// A handler's fields must not include Connection or Transfer-Encoding: the server frames
// the answer. A Date of the handler's is replaced, and so is a Content-Length whenever the
// answer has a length or is chunked.
//
// Thread safety: AnswerFrame is a plain value; FrameAnswer is a pure function.
#ifndef SCOPEGATE_HTTP_SERVER_ANSWER_FRAME_H_
#define SCOPEGATE_HTTP_SERVER_ANSWER_FRAME_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scopegate::http {

// How the end of an answer's body is told to the client.
enum class BodyFraming {
  kLength,      // Content-Length
  kChunked,     // chunked coding (HTTP/1.1 only)
  kUntilClose,  // the connection's close (HTTP/1.0 clients)
};

struct AnswerFrame {
  std::string head;  // status line, fields and the empty line
  BodyFraming framing = BodyFraming::kLength;
  bool keep_alive = false;  // whether the connection stays open after the answer
};

// Frames an answer of `body_size` bytes to a client speaking HTTP/`version` (10 or 11) that
// may keep its connection (`keep_alive`): bodies up to `max_unchunked` bytes get a
// Content-Length, longer ones are chunked for HTTP/1.1 and end with the connection for
// HTTP/1.0. `date` is the Date field's value.
AnswerFrame FrameAnswer(unsigned status,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view date, unsigned version, bool keep_alive,
                        std::uint64_t body_size, std::uint64_t max_unchunked);

// The chunk-size line that opens a chunk of `size` bytes, as Beast writes it.
std::string ChunkSizeLine(std::uint64_t size);

// What follows a body sent as one chunk: the chunk's end and the last, empty chunk.
inline constexpr std::string_view kLastChunkAfterBody = "\r\n0\r\n\r\n";

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_SERVER_ANSWER_FRAME_H_
