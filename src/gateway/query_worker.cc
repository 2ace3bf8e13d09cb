/*
 * Restricts the "query" parameter to the caller's project and hands the request to the forwarder.
 * The forwarder gets Confine as a callback, and Confine picks the form of the query string by
 * size. RegisterQueryRoutes puts the pipeline around the worker.
 */
#include "src/gateway/query_worker.h"

#include <utility>

#include "src/gateway/expression_adjuster.h"
#include "src/gateway/forwarded_params.h"
#include "src/gateway/forwarded_query_text.h"

namespace scopegate {

boost::asio::awaitable<apiFuncResult> QueryWorker::query(http::Request& r,
                                                         const std::string& projectId) const {
  // The callback holds references only, so `r` and `projectId` must live until the forwarding is
  // done.
  return forwarder_.forward(r, projectId, [this, &r, &projectId] { return Confine(r, projectId); });
}

Forwarder::Confined QueryWorker::Confine(http::Request& r, const std::string& projectId) const {
  const ExpressionAdjuster adjuster(projectId, dialect_);
  // Measured first, because the released form frees the request's texts.
  const std::size_t source = r.target().raw_query.size() + r.body().size();
  if (source > kHeldQueryBytes) {
    auto released = ForwardedQueryText::Scoped(adjuster, r.params());
    if (!released.ok()) return apiFuncResult{{}, 500, Error{500, released.failure()}};
    return std::move(*released);
  }
  auto confined = adjuster.Adjust(r.params().First("query"));
  if (!confined.ok()) return apiFuncResult{{}, 500, Error{500, confined.failure()}};
  // With a 40 KiB source, a 20 KiB confined query is held whole, while one of 30 KiB makes 70 KiB
  // and is escaped as sent.
  if (source + confined->size() > kHeldQueryBytes) {
    return ForwardedQueryText::Forwarded(r.params().All(), std::move(*confined));
  }
  return std::make_shared<const http::HeldQueryText>(
      ForwardedQuery(r.params().All(), *confined, std::string()));
}

void RegisterQueryRoutes(const QueryWorker& worker, const authenticateFunc& authenticate,
                         http::Router& router, std::vector<http::Handler>& handlers) {
  // The index the next push_back fills; all four routes share that handler.
  const http::Router::HandlerId id = handlers.size();
  handlers.push_back(endpointHandler(authenticate, [&worker](http::Request& r, const std::string& p) {
    return worker.query(r, p);
  }));
  for (const char* path : {"/api/v1/query", "/api/v1/query_range"}) {
    for (const char* method : {"GET", "POST"}) router.Handle(method, path, id);
  }
}

}  // namespace scopegate
