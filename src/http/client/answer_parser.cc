/*
 * Collects an answer from the callbacks beast makes while parsing, and turns what cannot be held
 * into a refusal: a stored text plus an error code that stops the parse. Body bytes arrive through
 * on_body_impl, which enforces the limit and may spill to a file, unless PrepareInPlace has sized
 * the memory for the caller to fill directly.
 */
#include "src/http/client/answer_parser.h"

#include <cstdint>
#include <algorithm>
#include <exception>
#include <limits>
#include <string>

#include <boost/beast/http/error.hpp>

namespace scopegate::http {

namespace {

// The longest field value that beast's fields can hold (they count in 16 bits).
constexpr std::size_t kMaxFieldValue = std::numeric_limits<std::uint16_t>::max() - 2;

// A declared length is reserved in memory up to this much at once (when it stays there).
constexpr std::uint64_t kMaxReserve = 64 * 1024 * 1024;

}  // namespace

std::string AnswerTooLarge(std::size_t limit) {
  return "net/http: answer body larger than " + std::to_string(limit) + " bytes";
}

void AnswerParser::Refuse(std::string why, error_code& ec) {
  refusal_ = std::move(why);
  // The code only stops the parse; DescribeRead in the client looks at the refusal first, so the
  // text wins over the code.
  ec = boost::beast::http::error::bad_value;
}

void AnswerParser::on_field_impl(boost::beast::http::field name, string_view name_string,
                                 string_view value, error_code& ec) {
  // Checked for every field, before the filter below drops those not kept.
  if (value.size() > kMaxFieldValue || name_string.size() > kMaxFieldValue) {
    Refuse("net/http: server response header field longer than 65533 bytes", ec);
    return;
  }
  if (name != boost::beast::http::field::location &&
      name != boost::beast::http::field::content_encoding) {
    return;
  }
  try {
    fields_.insert(name, name_string, value);
  } catch (const std::exception&) {
    Refuse("net/http: answer header too large to hold", ec);
  }
}

void AnswerParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                     error_code& ec) {
  if (!length) return;
  if (*length > max_body_bytes_) {
    Refuse(AnswerTooLarge(max_body_bytes_), ec);
    return;
  }
  // With no spill threshold, a declared 1 GiB reserves only 64 MiB up front.
  std::uint64_t reserve = std::min(*length, kMaxReserve);
  if (spill_above_ != 0 && reserve > spill_above_) return;  // it goes to a file
  try {
    body_.memory.reserve(static_cast<std::size_t>(reserve));
  } catch (const std::exception&) {
    Refuse("net/http: answer body too large to hold", ec);
  }
}

bool AnswerParser::PrepareInPlace(error_code& ec) {
  // Bytes already parsed into the body would be overwritten by a caller filling it from the start.
  if (!is_header_done() || is_done() || body_.size() != 0) return false;
  auto length = content_length();
  if (!length || *length > max_body_bytes_ || *length > kMaxReserve) return false;
  if (spill_above_ != 0 && *length > spill_above_) return false;
  try {
    body_.memory.resize(static_cast<std::size_t>(*length));
  } catch (const std::exception&) {
    Refuse("net/http: answer body too large to hold", ec);
    return false;
  }
  return true;
}

std::size_t AnswerParser::on_body_impl(string_view data, error_code& ec) {
  // body_ never exceeds the limit, so this cannot wrap, as a sum could. With a limit of 100 and 90
  // held, 10 bytes pass and 11 are refused.
  if (data.size() > max_body_bytes_ - body_.size()) {
    Refuse(AnswerTooLarge(max_body_bytes_), ec);
    return 0;
  }
  try {
    Status stored = body_.Append(data, spill_above_);
    if (!stored.ok()) {
      Refuse("net/http: answer body could not be stored: " + stored.error(), ec);
      return 0;
    }
  } catch (const std::exception&) {
    Refuse("net/http: answer body too large to hold", ec);
    return 0;
  }
  return data.size();
}

}  // namespace scopegate::http
