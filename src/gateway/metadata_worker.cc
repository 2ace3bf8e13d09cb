/*
 * Serves the Prometheus metadata endpoints by turning each request into a query string confined to
 * the caller's project and giving it to the forwarder. Registration walks one route table and
 * wraps each worker method in the authenticating pipeline, which supplies the project id at call
 * time. The workers differ mainly in the callback that builds the query; that callback yields
 * either the query text or a finished error answer. The worker's own state is a forwarder
 * reference and a dialect, both fixed at construction.
 */
#include "src/gateway/metadata_worker.h"

#include <utility>

#include <boost/beast/http/verb.hpp>

#include "src/frame/quote.h"
#include "src/gateway/api_error.h"
#include "src/gateway/expression_adjuster.h"
#include "src/gateway/worker_queries.h"

namespace scopegate {

namespace {

// labelValues cuts the name out by the lengths of these two, so they must stay in step with the
// label values path in kRoutes.
constexpr std::string_view kLabelPrefix = "/api/v1/label/";
constexpr std::string_view kValuesSuffix = "/values";

using Work = boost::asio::awaitable<apiFuncResult> (MetadataWorker::*)(
    http::Request&, const std::string&) const;

// The metadata routes. Label values are GET only, as Prometheus serves them.
struct MetadataRoute {
  const char* path;
  // GET is registered for every route; true adds POST with the same handler.
  bool post;
  Work work;
};
constexpr MetadataRoute kRoutes[] = {
    {"/api/v1/series", true, &MetadataWorker::series},
    {"/api/v1/labels", true, &MetadataWorker::labels},
    {"/api/v1/label/:name/values", false, &MetadataWorker::labelValues},
    {"/api/v1/query_exemplars", true, &MetadataWorker::exemplars},
    {"/api/v1/status/buildinfo", false, &MetadataWorker::buildinfo},
};

// Prometheus's label-name syntax: [a-zA-Z_][a-zA-Z0-9_]*.
bool IsLabelName(std::string_view name) {
  // The loop below would accept an empty name, so it is refused first.
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // A digit fails only in first place: "9a" is refused at i == 0, while "a9" passes.
    if (!letter && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

MetadataWorker::MetadataWorker(const Forwarder& forwarder, expr::Dialect dialect)
    : forwarder_(forwarder), dialect_(dialect) {}

boost::asio::awaitable<apiFuncResult> MetadataWorker::series(
    http::Request& r, const std::string& projectId) const {
  return forwarder_.forward(r, projectId, [this, &r, &projectId] {
    return SelectorQuery(r, projectId, dialect_, MissingMatch::kRefuse);
  });
}

boost::asio::awaitable<apiFuncResult> MetadataWorker::labels(
    http::Request& r, const std::string& projectId) const {
  return forwarder_.forward(r, projectId, [this, &r, &projectId] {
    // labelValues runs through here too, so a change to this rule reaches both endpoints.
    return SelectorQuery(r, projectId, dialect_, MissingMatch::kProjectSelector);
  });
}

boost::asio::awaitable<apiFuncResult> MetadataWorker::labelValues(
    http::Request& r, const std::string& projectId) const {
  // The router matched the path, so it is the prefix, one segment and the suffix.
  std::string_view name = r.target().path;
  // For "/api/v1/label/job/values" the count is 24 - 14 - 7 = 3, giving "job". A path shorter than
  // 21 bytes would wrap the unsigned count.
  name = name.substr(kLabelPrefix.size(), name.size() - kLabelPrefix.size() - kValuesSuffix.size());
  if (!IsLabelName(name)) co_return badData("invalid label name: " + Quote(name));
  apiFuncResult result = co_await labels(r, projectId);
  co_return result;
}

boost::asio::awaitable<apiFuncResult> MetadataWorker::exemplars(
    http::Request& r, const std::string& projectId) const {
  return forwarder_.forward(r, projectId,
                            [this, &r, &projectId] { return exemplarQuery(r, projectId); });
}

boost::asio::awaitable<apiFuncResult> MetadataWorker::buildinfo(
    http::Request& r, const std::string& projectId) const {
  return forwarder_.forward(r, projectId, [&r] { return PlainQuery(r); });
}

Forwarder::Confined MetadataWorker::exemplarQuery(http::Request& r,
                                                       const std::string& projectId) const {
  auto scoped = ForwardedQueryText::Scoped(ExpressionAdjuster(projectId, dialect_), r.params());
  if (!scoped.ok()) return apiFuncResult{{}, 500, Error{500, scoped.failure()}};
  return QueryString(std::move(*scoped), r);
}

void RegisterMetadataRoutes(const MetadataWorker& worker,
                            const authenticateFunc& authenticate, http::Router& router,
                            std::vector<http::Handler>& handlers) {
  for (const MetadataRoute& route : kRoutes) {
    // Taken before the push, so the id is the new handler's index: with 4 handlers already
    // present, the first route gets 4.
    const http::Router::HandlerId id = handlers.size();
    handlers.push_back(endpointHandler(
        authenticate, [&worker, work = route.work](http::Request& r, const std::string& p) {
          return (worker.*work)(r, p);
        }));
    router.Handle("GET", route.path, id);
    if (route.post) router.Handle("POST", route.path, id);
  }
}

}  // namespace scopegate
