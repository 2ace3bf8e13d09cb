/*
 * Confines the selectors of a federation request, has it forwarded and labels the relayed answer
 * with a media type. Requests without a selector are answered here, before the forwarder is
 * involved. The registered handler reaches the worker through the authenticated request pipeline.
 */
#include "src/gateway/federate_worker.h"

#include <utility>
#include <variant>

#include "src/gateway/worker_queries.h"

namespace scopegate {

namespace {

// The media type of Prometheus's answers that are not the exposition format (Go's
// http.Error).
constexpr const char* kPlainText = "text/plain; charset=utf-8";

}  // namespace

boost::asio::awaitable<apiFuncResult> FederateWorker::federate(
    http::Request& r, const std::string& projectId) const {
  if (!r.params().All().contains(kMatchParam)) {
    co_return apiFuncResult{{}, 200, std::nullopt, {}, kTextExposition};
  }
  bool refused = false;  // the answer is Scopegate's refusal, not Prometheus's
  // The callback sets `refused` when it supplies an answer in place of a query. Such an answer
  // keeps its own content type below, as does one carrying an Error.
  apiFuncResult answer = co_await forwarder_.forward(r, projectId, [&] {
    Forwarder::Confined confined = SelectorQuery(r, projectId, dialect_, MissingMatch::kRefuse);
    refused = std::holds_alternative<apiFuncResult>(confined);
    return confined;
  });
  if (!refused && !answer.err) {
    answer.content_type = answer.status == 200 ? kTextExposition : kPlainText;
  }
  co_return answer;
}

void RegisterFederateRoute(const FederateWorker& worker, const authenticateFunc& authenticate,
                           http::Router& router, std::vector<http::Handler>& handlers) {
  // Taken before push_back, so the id is the index the new handler will have.
  const http::Router::HandlerId id = handlers.size();
  handlers.push_back(
      endpointHandler(authenticate, [&worker](http::Request& r, const std::string& p) {
        return worker.federate(r, p);
      }));
  router.Handle("GET", "/federate", id);
}

}  // namespace scopegate
