// Request: one routed HTTP request as the request pipeline sees it: method, target, headers,
// the captured body and the parameters decoded from them on first use.
//
// Thread safety: a Request belongs to the connection coroutine that read it; it is used by
// that coroutine alone and dropped when the answer has been written.
#ifndef SCOPEGATE_HTTP_REQUEST_H_
#define SCOPEGATE_HTTP_REQUEST_H_

#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/fields.hpp>

#include "src/http/request_body.h"
#include "src/http/request_params.h"
#include "src/http/target.h"

namespace scopegate::http {

class Request {
 public:
  Request(std::string method, Target target, boost::beast::http::fields headers,
          RequestBody body)
      : method_(std::move(method)),
        target_(std::move(target)),
        headers_(std::move(headers)),
        body_(std::move(body)),
        params_(target_.raw_query, &body_) {}

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The method exactly as received ("GET", "POST", ...).
  const std::string& method() const { return method_; }
  const Target& target() const { return target_; }
  const boost::beast::http::fields& headers() const { return headers_; }
  const RequestBody& body() const { return body_; }

  // The decoded parameters (form body, URL, multipart fields); decoded once, on first use.
  RequestParams& params() { return params_; }

 private:
  std::string method_;
  Target target_;
  boost::beast::http::fields headers_;
  RequestBody body_;
  RequestParams params_;  // refers to target_ and body_, so it is declared after them
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_REQUEST_H_
