/*
 * Builds the status line and header block of an answer and settles how the client finds the end of
 * its body. FrameAnswer picks the framing first, because that choice can clear keep_alive and
 * decides which header fields are copied or added. ChunkSizeLine gives the hex size line that goes
 * before a chunk.
 */
#include "src/http/server/answer_frame.h"

#include <ostream>  // Boost 1.81's string_view prints to streams without including it

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "src/common/blanks.h"

namespace scopegate::http {

namespace {

namespace bhttp = boost::beast::http;

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string ChunkSizeLine(std::uint64_t size) {
  char digits[2 * sizeof(size)];
  char* first = digits + sizeof(digits);
  // Digits are written backwards from the buffer's end: 26 gives a, then 1, so the line reads 1a.
  // Testing after the step makes size 0 yield one digit.
  do {
    *--first = "0123456789abcdef"[size & 0xf];
    size >>= 4;
  } while (size != 0);
  std::string line(first, digits + sizeof(digits));
  line += "\r\n";
  return line;
}

AnswerFrame FrameAnswer(unsigned status,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view date, unsigned version, bool keep_alive,
                        std::uint64_t body_size, std::uint64_t max_unchunked) {
  AnswerFrame frame;
  if (body_size <= max_unchunked) {
    frame.framing = BodyFraming::kLength;
  } else if (version >= 11) {
    frame.framing = BodyFraming::kChunked;
  } else {
    frame.framing = BodyFraming::kUntilClose;
    keep_alive = false;  // an HTTP/1.0 client learns the end of the body from the close
  }
  frame.keep_alive = keep_alive;

  std::string& out = frame.head;
  out.reserve(160);
  out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  out.append(std::to_string(status)).append(" ");
  out.append(bhttp::obsolete_reason(bhttp::int_to_status(status))).append("\r\n");
  for (const auto& [name, value] : headers) {
    if (boost::beast::iequals(name, "Date")) continue;
    // The framing field is added below, and a second one could contradict it.
    if (frame.framing != BodyFraming::kUntilClose && boost::beast::iequals(name, "Content-Length")) {
      continue;
    }
    AppendField(out, name, TrimBlanks(value));
  }
  AppendField(out, "Date", date);
  if (frame.framing == BodyFraming::kLength) {
    AppendField(out, "Content-Length", std::to_string(body_size));
  } else if (frame.framing == BodyFraming::kChunked) {
    AppendField(out, "Transfer-Encoding", "chunked");
  }
  // Connection is sent only to depart from the version's default: HTTP/1.1 stays open, HTTP/1.0
  // closes.
  if (version >= 11 && !keep_alive) AppendField(out, "Connection", "close");
  if (version < 11 && keep_alive) AppendField(out, "Connection", "keep-alive");
  out.append("\r\n");
  return frame;
}

}  // namespace scopegate::http
