/*
 * Joins an authentication stage and an endpoint worker into one handler and builds its HTTP
 * response. The worker runs only after authentication has given a project id. A failure of either
 * stage ends the request through respondError, and a success goes through respond.
 */
#include "src/gateway/pipeline.h"

#include <utility>

namespace scopegate {

namespace {
constexpr const char* kJson = "application/json";
}  // namespace

http::Handler endpointHandler(authenticateFunc authenticate, apiFunc worker) {
  // The coroutine reads both captures through the lambda object, so the handler must outlive every
  // call that is still suspended.
  return [authenticate = std::move(authenticate),
          worker = std::move(worker)](http::Request& r) -> boost::asio::awaitable<http::Response> {
    authResult auth = co_await authenticate(r);
    if (auth.err) co_return respondError(*auth.err);
    // The project id stays in `auth` in this coroutine's frame, so the reference handed to the
    // worker holds while the worker is suspended.
    apiFuncResult result = co_await worker(r, *auth.projectId);
    if (result.err) co_return respondError(*result.err);
    co_return respond(std::move(result.data), result.status, std::move(result.data_file),
                      result.content_type, std::move(result.headers));
  };
}

http::Response respond(std::string data, unsigned status, http::BodyFile data_file,
                       const char* content_type,
                       std::vector<std::pair<std::string, std::string>> headers) {
  http::Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", content_type != nullptr ? content_type : kJson);
  for (auto& field : headers) r.headers.push_back(std::move(field));
  r.body = std::move(data);
  r.body_file = std::move(data_file);
  return r;
}

http::Response respondError(const Error& err) {
  http::Response r;
  r.status = static_cast<unsigned>(err.code);
  r.headers.emplace_back("Content-Type", kJson);
  return r;
}

}  // namespace scopegate
