#include "src/gateway/metadata_worker.h"

#include <utility>

#include <boost/beast/http/verb.hpp>

#include "src/frame/quote.h"
#include "src/gateway/api_error.h"
#include "src/gateway/expression_adjuster.h"
#include "src/gateway/forwarded_params.h"
#include "src/gateway/selector_confinement.h"
#include "src/http/params.h"

namespace scopegate {

namespace {

constexpr std::string_view kMatch = "match[]";
constexpr std::string_view kLabelPrefix = "/api/v1/label/";
constexpr std::string_view kValuesSuffix = "/values";

using Work = boost::asio::awaitable<apiFuncResult> (MetadataWorker::*)(
    http::Request&, const std::string&) const;

// The metadata routes. Label values are GET only, as Prometheus serves them.
struct MetadataRoute {
  const char* path;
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
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

// The query string to send for `text`: none when it is empty; escaped as it is sent when the
// request's parameters (`source` bytes) are long, else held whole.
std::shared_ptr<const http::QueryText> QueryString(std::shared_ptr<const ForwardedQueryText> text,
                                                   std::size_t source) {
  if (text->empty()) return nullptr;
  if (source > kHeldQueryBytes) return text;
  return std::make_shared<const http::HeldQueryText>(text->Text());
}

// The bytes of the request's query string and body.
std::size_t SourceBytes(http::Request& r) { return r.target().raw_query.size() + r.body().size(); }

}  // namespace

MetadataWorker::MetadataWorker(const Forwarder& forwarder, expr::Dialect dialect)
    : forwarder_(forwarder), dialect_(dialect) {}

boost::asio::awaitable<apiFuncResult> MetadataWorker::series(
    http::Request& r, const std::string& projectId) const {
  return forwarder_.forward(r, projectId,
                            [this, &r, &projectId] { return selectorQuery(r, projectId, true); });
}

boost::asio::awaitable<apiFuncResult> MetadataWorker::labels(
    http::Request& r, const std::string& projectId) const {
  return forwarder_.forward(r, projectId,
                            [this, &r, &projectId] { return selectorQuery(r, projectId, false); });
}

boost::asio::awaitable<apiFuncResult> MetadataWorker::labelValues(
    http::Request& r, const std::string& projectId) const {
  // The router matched the path, so it is the prefix, one segment and the suffix.
  std::string_view name = r.target().path;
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
  return forwarder_.forward(r, projectId, [&r] {
    return Forwarder::Confined(
        QueryString(ForwardedQueryText::New(ForwardedPairs(r.params().All())), SourceBytes(r)));
  });
}

Forwarder::Confined MetadataWorker::selectorQuery(http::Request& r,
                                                       const std::string& projectId,
                                                       bool required) const {
  http::ParamMap params = r.params().All();
  std::vector<std::string_view> given;
  if (auto it = params.find(kMatch); it != params.end()) {
    given = std::move(it->second);
    params.erase(it);
  }
  std::vector<std::string> selectors;  // the texts forwarded as match[]
  if (!given.empty()) {
    auto confined = ConfineSelectors(given, projectId, dialect_);
    if (!confined.ok()) return badData("invalid parameter \"match[]\": " + confined.error());
    selectors = std::move(*confined);
  } else if (required) {
    return badData("no match[] parameter provided");
  } else if (!projectId.empty()) {
    selectors.push_back(ProjectSelector(projectId));
  }
  if (!selectors.empty()) {
    params.emplace(kMatch, std::vector<std::string_view>(selectors.begin(), selectors.end()));
  }
  return QueryString(ForwardedQueryText::New(ForwardedPairs(params), std::move(selectors)),
                     SourceBytes(r));
}

Forwarder::Confined MetadataWorker::exemplarQuery(http::Request& r,
                                                       const std::string& projectId) const {
  auto scoped = ForwardedQueryText::Scoped(ExpressionAdjuster(projectId, dialect_), r.params());
  if (!scoped.ok()) return apiFuncResult{{}, 500, Error{500, scoped.failure()}};
  return QueryString(std::move(*scoped), SourceBytes(r));
}

void RegisterMetadataRoutes(const MetadataWorker& worker,
                            const authenticateFunc& authenticate, http::Router& router,
                            std::vector<http::Handler>& handlers) {
  for (const MetadataRoute& route : kRoutes) {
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
