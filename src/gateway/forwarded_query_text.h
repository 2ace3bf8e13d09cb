// ForwardedQueryText: the query string of a request forwarded to Prometheus, as parameters
// that are escaped when the text is needed: whole for a small request, or piece by piece
// as the client sends a large one (so that a large forwarded query exists once, unescaped,
// and not also as a URL of up to three times its size). The scoped query may hold
// placeholder bytes (expr/print.h) for the project's matcher, expanded as they are escaped.
//
// Thread safety: immutable after construction; readers are independent.
#ifndef SCOPEGATE_GATEWAY_FORWARDED_QUERY_TEXT_H_
#define SCOPEGATE_GATEWAY_FORWARDED_QUERY_TEXT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "src/gateway/expression_adjuster.h"
#include "src/http/client/query_text.h"
#include "src/http/params.h"
#include "src/http/request_params.h"

namespace scopegate {

// A request whose parameters (its query string and body) and scoped query together exceed
// this has its forwarded query escaped as it is sent.
inline constexpr std::size_t kHeldQueryBytes = 64 * 1024;

class ForwardedQueryText final : public http::QueryText {
 public:
  using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

  // The parameters `pairs`, in order. Their views point into the request's parameters,
  // which must outlive the result, or into elements of `owned`, which it keeps (moving a
  // vector leaves its elements where they are).
  static std::shared_ptr<const ForwardedQueryText> New(Pairs pairs, std::vector<std::string> owned = {});
  // The parameters of ForwardedQuery: the request's with the scoped query in place of its
  // own, without "all_projects". Each expr::kPlaceholderByte of `scoped_query` stands for
  // `matcher_text`; requires that there be none when `matcher_text` is empty.
  static std::shared_ptr<const ForwardedQueryText> Forwarded(const http::ParamMap& url_params,
                                                             std::string scoped_query,
                                                             std::string_view matcher_text = {});

  // A request's parameters but the query, copied, as Forwarded takes them: for a caller that
  // frees the request's texts before its scoped query is printed.
  class Kept {
   public:
    Kept() = default;
    explicit Kept(const http::ParamMap& url_params);

   private:
    friend class ForwardedQueryText;
    http::ParamTexts texts_;  // list nodes stay where they are when moved
    http::ParamMap params_;   // views into texts_
  };
  // Forwarded of kept parameters, which the result keeps.
  static std::shared_ptr<const ForwardedQueryText> Forwarded(Kept kept, std::string scoped_query,
                                                             std::string_view matcher_text);

  // The forwarded query of a long request: its parameters with the query scoped by
  // `adjuster` (AdjustWithPlaceholder). Once the query has been parsed the other parameters
  // are copied and `params` released (RequestParams::Release), so the request's body is not
  // held while the query is printed. Fails when the query does not parse.
  static Result<std::shared_ptr<const ForwardedQueryText>> Scoped(
      const ExpressionAdjuster& adjuster, http::RequestParams& params);

  ForwardedQueryText(const ForwardedQueryText&) = delete;
  ForwardedQueryText& operator=(const ForwardedQueryText&) = delete;

  bool empty() const { return pairs_.empty(); }
  // The whole text, sized once.
  std::string Text() const;
  std::unique_ptr<Reader> NewReader() const override;

 private:
  ForwardedQueryText(Pairs pairs, std::vector<std::string> owned)
      : owned_(std::move(owned)), pairs_(std::move(pairs)) {}

  // Forwarded, keeping `kept`, which `url_params` may view.
  static std::shared_ptr<const ForwardedQueryText> Build(const http::ParamMap& url_params,
                                                         http::ParamTexts kept,
                                                         std::string scoped_query,
                                                         std::string_view matcher_text);

  // Where the scoped query begins when it holds placeholder bytes to expand, else null.
  const char* scoped() const {
    return escaped_placeholder_.empty() ? nullptr : owned_.front().data();
  }

  const std::vector<std::string> owned_;
  http::ParamTexts kept_;  // what views of pairs_ may point into
  Pairs pairs_;
  std::string escaped_placeholder_;  // the placeholder, escaped; empty when there is none
};

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_FORWARDED_QUERY_TEXT_H_
