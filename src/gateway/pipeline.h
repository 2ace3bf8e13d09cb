// The request pipeline that every routed request runs: the authentication stage, then an
// endpoint worker, then exactly one answer. Stages report failures as values (`Error`);
// the pipeline itself logs nothing.
//
// Thread safety: the handler that endpointHandler makes is immutable and may serve
// requests on any number of threads at once.
#ifndef SCOPEGATE_GATEWAY_PIPELINE_H_
#define SCOPEGATE_GATEWAY_PIPELINE_H_

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/auth/auth_result.h"
#include "src/http/request.h"
#include "src/http/response.h"
#include "src/http/server/server.h"

namespace scopegate {

// What an endpoint worker gives: the answer body to relay, or the failure.
struct apiFuncResult {
  std::string data;       // empty when `data_file` holds the body
  unsigned status = 200;  // Prometheus's own status, relayed with its body
  std::optional<Error> err;
  http::BodyFile data_file;  // a large body, relayed from its temporary file
  const char* content_type = nullptr;  // the body's media type; null: JSON
  // Header fields of the answer beside its Content-Type (such as Retry-After).
  std::vector<std::pair<std::string, std::string>> headers;
};

// An endpoint worker: (request, project id; empty means all projects) to its result.
using apiFunc = std::function<boost::asio::awaitable<apiFuncResult>(http::Request&,
                                                                    const std::string&)>;

// The authentication stage: gives exactly one of a project id and an Error.
using authenticateFunc = std::function<boost::asio::awaitable<authResult>(http::Request&)>;

// The pipeline around one worker: authenticate, run the worker with the project id, answer.
http::Handler endpointHandler(authenticateFunc authenticate, apiFunc worker);

// An answer carrying `data` (or the body in `data_file`, when set) unchanged with `status`,
// as JSON unless `content_type` names another media type, and the header fields `headers`
// after its Content-Type.
http::Response respond(std::string data, unsigned status = 200,
                       http::BodyFile data_file = {}, const char* content_type = nullptr,
                       std::vector<std::pair<std::string, std::string>> headers = {});

// An answer with the Error's code as status, the JSON content type and an empty body; the
// cause is neither written nor logged.
http::Response respondError(const Error& err);

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_PIPELINE_H_
