#include "src/gateway/forwarder.h"

#include <boost/beast/http/verb.hpp>

namespace scopegate {

Result<http::ClientRequest> Forwarder::Request(
    http::Request& r, std::shared_ptr<const http::QueryText> query) const {
  auto request = backend_.requestTo(r.target().path, std::move(query));
  if (!request.ok()) return request;
  request->method = r.method() == "POST" ? boost::beast::http::verb::post
                                         : boost::beast::http::verb::get;
  if (logger_.Writes(Level::kDebug)) logger_.Debug("msg", http::WholeUrl(*request));
  return request;
}

apiFuncResult Forwarder::Relay(Result<BackendClient::Answer> answer) const {
  if (!answer.ok()) {
    logger_.Error("err", answer.error());
    return apiFuncResult{{}, 500, Error{500, answer.failure()}};
  }
  return apiFuncResult{std::move(answer->body), answer->status, std::nullopt,
                       std::move(answer->body_file)};
}

}  // namespace scopegate
