/*
 * Collects what beast's incremental parser reports about a request. The request line and fields
 * are copied into members as they arrive; the end of the header fixes the keep-alive answer and
 * creates the body from method and Content-Type, after which data flows into that body.
 */
#include "src/http/server/request_parser.h"

#include <exception>

#include <boost/beast/http/error.hpp>

namespace scopegate::http {

namespace {
// beast's fields store a field's name and value lengths in 16 bits.
constexpr std::size_t kMaxFieldPart = 65535;
}  // namespace

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method,
                                    string_view target, int version, error_code&) {
  // The views point into the read buffer, so the text is copied.
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(boost::beast::http::field name, string_view name_string,
                                  string_view value, error_code& ec) {
  if (header_done_) return;
  if (value.size() > kMaxFieldPart || name_string.size() > kMaxFieldPart) {
    ec = boost::beast::http::error::header_limit;
    return;
  }
  try {
    // insert keeps repeated fields as separate entries, where set would replace the earlier one.
    fields_.insert(name, name_string, value);
  } catch (const std::exception&) {
    ec = boost::beast::http::error::header_limit;
  }
}

void RequestParser::on_header_impl(error_code&) {
  header_done_ = true;
  // Taken now because a later "Connection" trailer can change what keep_alive() answers.
  header_keep_alive_ = keep_alive();
  auto content_type = fields_.find(boost::beast::http::field::content_type);
  body_ = RequestBody::ForRequest(
      method_, content_type == fields_.end() ? string_view() : content_type->value());
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      error_code&) {
  // There is no length for a chunked body.
  if (content_length) body_.Expect(*content_length);
}

std::size_t RequestParser::on_body_impl(string_view data, error_code&) {
  // A body that cannot be kept contributes no parameters; it is still read to its end.
  (void)body_.Append(std::string_view(data.data(), data.size()));
  // Reports the whole piece as consumed, even when Append kept none of it.
  return data.size();
}

}  // namespace scopegate::http
