// RequestUrl: the absolute URL of a client request, holding its own text. Made from a
// finished text it takes that text over and only checks it, so a URL of many megabytes (a
// large forwarded query) exists once, not as a text and then a copy in a URL object. Copies
// share that text, which never changes and never moves, so views of it stay valid and a copy
// costs no parse.
//
// Thread safety: immutable after construction; copies may be used on different threads at
// once.
#ifndef SCOPEGATE_HTTP_CLIENT_REQUEST_URL_H_
#define SCOPEGATE_HTTP_CLIENT_REQUEST_URL_H_

#include <memory>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "src/common/result.h"

namespace scopegate::http {

class RequestUrl {
 public:
  // An empty URL (no scheme, no host): a request to it fails.
  RequestUrl() = default;
  // A copy of `u`'s text.
  RequestUrl(boost::urls::url_view u);
  RequestUrl(const RequestUrl&) = default;
  RequestUrl& operator=(const RequestUrl&) = default;
  RequestUrl(RequestUrl&&) noexcept = default;
  RequestUrl& operator=(RequestUrl&&) noexcept = default;

  // Takes `text` over; fails with the URL parser's message when it is not a URI.
  static Result<RequestUrl> Take(std::string text);

  const boost::urls::url_view& view() const { return view_; }
  operator boost::urls::url_view() const { return view_; }
  std::string_view buffer() const { return view_.buffer(); }

 private:
  std::shared_ptr<const std::string> text_;  // the heap keeps it in place across moves
  boost::urls::url_view view_;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_CLIENT_REQUEST_URL_H_
