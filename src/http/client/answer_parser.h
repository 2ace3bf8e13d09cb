// AnswerParser: reads one HTTP/1.x answer of the client: status, the fields the client acts on
// (Location and Content-Encoding) and the whole body, up to a limit: in memory, or beyond a
// threshold in an unnamed temporary file. Unlike beast's own parser it never throws from inside an
// I/O completion (where nothing could catch it): what it cannot or may not hold (a field
// value over 64 KiB, which beast's fields cannot store; a body over the limit or larger
// than memory, or a temporary file that cannot be written) becomes a parse error with a refusal text.
//
// Thread safety: one parser serves one answer on one thread.
#ifndef SCOPEGATE_HTTP_CLIENT_ANSWER_PARSER_H_
#define SCOPEGATE_HTTP_CLIENT_ANSWER_PARSER_H_

#include <cstddef>
#include <optional>
#include <string>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/fields.hpp>

#include "src/http/body_file.h"

namespace scopegate::http {

// The refusal text of a body over `limit` bytes, as it arrives or once decoded.
std::string AnswerTooLarge(std::size_t limit);

class AnswerParser : public boost::beast::http::basic_parser<false> {
 public:
  using error_code = boost::beast::error_code;

  // A body over `spill_above` bytes moves to a temporary file; 0 keeps every body in memory.
  AnswerParser(std::size_t max_body_bytes, std::size_t spill_above)
      : max_body_bytes_(max_body_bytes), spill_above_(spill_above) {}

  unsigned status() const { return status_; }
  // Location and Content-Encoding, as they came; no other field is kept.
  const boost::beast::http::fields& fields() const { return fields_; }
  SpillingBody& body() { return body_; }

  // For a body whose declared length is to be held in memory and of which nothing has been
  // parsed yet: sizes body().memory to that length, for the caller to fill from the socket
  // itself instead of through put(), which copies every byte once more; after that only
  // status(), fields(), body() and keep_alive() keep their meaning. Gives whether it did;
  // memory that cannot be had is a refusal, as in put().
  bool PrepareInPlace(error_code& ec);

  // Why the parser stopped on its own, when it did.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override {
    status_ = static_cast<unsigned>(code);
  }
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view data, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override {
    return on_body_impl(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  void Refuse(std::string why, error_code& ec);

  std::size_t max_body_bytes_;
  std::size_t spill_above_;
  unsigned status_ = 0;
  boost::beast::http::fields fields_;
  SpillingBody body_;
  std::optional<std::string> refusal_;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_CLIENT_ANSWER_PARSER_H_
