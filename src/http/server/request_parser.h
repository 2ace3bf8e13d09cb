// RequestParser: reads one HTTP/1.x request for the server: its request line, its fields,
// and its body streamed into a RequestBody (which keeps only what the parameter lookup can
// use). Unlike beast's own parser it never throws from inside an I/O completion: a field
// value beast's fields cannot hold (over 64 KiB) becomes the header_limit error, answered
// like an oversized header block.
//
// The trailer fields of a chunked body are dropped: they never count as header fields, so a
// credential or a content field sent only in a trailer is as if absent, and a "Connection"
// trailer does not change whether the connection stays open. (beast still refuses framing
// fields, "Content-Length" and "Transfer-Encoding", in a trailer as a malformed request.)
//
// Thread safety: one parser reads one request on one connection's coroutine.
#ifndef SCOPEGATE_HTTP_SERVER_REQUEST_PARSER_H_
#define SCOPEGATE_HTTP_SERVER_REQUEST_PARSER_H_

#include <string>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/fields.hpp>

#include "src/http/request_body.h"

namespace scopegate::http {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser() = default;

  // Valid once the header has been read.
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  unsigned version() const { return version_; }
  boost::beast::http::fields& fields() { return fields_; }
  // Whether the header asks to keep the connection open; unlike keep_alive(), blind to
  // trailer fields.
  bool header_keep_alive() const { return header_keep_alive_; }

  // The body read so far; classified by method and Content-Type when the header ends.
  RequestBody& body() { return body_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code&) override;
  std::size_t on_body_impl(string_view data, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override {
    return on_body_impl(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  boost::beast::http::fields fields_;
  bool header_done_ = false;  // later fields are trailer fields
  bool header_keep_alive_ = false;
  RequestBody body_;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_SERVER_REQUEST_PARSER_H_
