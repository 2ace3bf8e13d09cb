// ForwardedQueryText: the query string of a forwarded request, escaped as the client sends
// it rather than held as text: the parameters of ForwardedQuery, read from the request's own
// parameters and the scoped query, which it keeps. A large forwarded query then exists
// once, unescaped, instead of also as a URL of up to three times its size.
//
// Thread safety: immutable after construction; readers are independent.
#ifndef SCOPEGATE_GATEWAY_FORWARDED_QUERY_TEXT_H_
#define SCOPEGATE_GATEWAY_FORWARDED_QUERY_TEXT_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/http/client/query_text.h"
#include "src/http/params.h"

namespace scopegate {

class ForwardedQueryText final : public http::QueryText {
 public:
  using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

  // Requires `url_params` to outlive the result.
  static std::shared_ptr<const ForwardedQueryText> New(const http::ParamMap& url_params,
                                                       std::string scoped_query);

  ForwardedQueryText(const ForwardedQueryText&) = delete;
  ForwardedQueryText& operator=(const ForwardedQueryText&) = delete;

  std::unique_ptr<Reader> NewReader() const override;

 private:
  explicit ForwardedQueryText(std::string scoped_query) : scoped_(std::move(scoped_query)) {}

  const std::string scoped_;
  Pairs pairs_;  // views into the request's parameters and scoped_
};

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_FORWARDED_QUERY_TEXT_H_
