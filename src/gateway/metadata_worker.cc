#include "src/gateway/metadata_worker.h"

#include <utility>

#include <boost/beast/http/verb.hpp>

#include "src/frame/quote.h"
#include "src/gateway/api_error.h"
#include "src/gateway/expression_adjuster.h"
#include "src/gateway/offload.h"
#include "src/gateway/selector_confinement.h"
#include "src/http/params.h"

namespace scopegate {

namespace {

constexpr std::string_view kMatch = "match[]";
constexpr std::string_view kAllProjects = "all_projects";
constexpr std::string_view kLabelPrefix = "/api/v1/label/";
constexpr std::string_view kValuesSuffix = "/values";

// Requests whose query string and body together are longer than this are decoded,
// confined and encoded off the I/O thread, as the query worker does with its requests.
constexpr std::size_t kInlineRequestBytes = 4096;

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

// The query string of a forwarded request: `params` without "all_projects", in order; their
// views point into the request's parameters or into `owned`.
std::shared_ptr<const ForwardedQueryText> ForwardedParams(const http::ParamMap& params,
                                                          std::vector<std::string> owned = {}) {
  ForwardedQueryText::Pairs pairs;
  for (const auto& [key, values] : params) {
    if (key == kAllProjects) continue;
    for (std::string_view value : values) pairs.emplace_back(key, value);
  }
  return ForwardedQueryText::New(std::move(pairs), std::move(owned));
}

// The GET to Prometheus for `path` with `query`: escaped as it is sent when the request's
// parameters (`source` bytes) are long, else held whole.
Result<http::ClientRequest> ForwardRequest(const BackendClient& backend, std::string_view path,
                                           std::shared_ptr<const ForwardedQueryText> query,
                                           std::size_t source) {
  if (query->empty()) return backend.requestTo(path, nullptr);
  if (source > kHeldQueryBytes) return backend.requestTo(path, std::move(query));
  return backend.requestTo(path, std::make_shared<const http::HeldQueryText>(query->Text()));
}

}  // namespace

MetadataWorker::MetadataWorker(const BackendClient& backend, Logger& logger,
                               expr::Dialect dialect)
    : backend_(backend), logger_(logger), dialect_(dialect) {}

boost::asio::awaitable<apiFuncResult> MetadataWorker::series(
    http::Request& r, const std::string& projectId) const {
  return forward(r, [this, &r, &projectId] { return selectorQuery(r, projectId, true); });
}

boost::asio::awaitable<apiFuncResult> MetadataWorker::labels(
    http::Request& r, const std::string& projectId) const {
  return forward(r, [this, &r, &projectId] { return selectorQuery(r, projectId, false); });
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
  return forward(r, [this, &r, &projectId] { return exemplarQuery(r, projectId); });
}

boost::asio::awaitable<apiFuncResult> MetadataWorker::buildinfo(
    http::Request& r, const std::string& /*projectId*/) const {
  return forward(r, [&r] { return Prepared(ForwardedParams(r.params().All())); });
}

MetadataWorker::Prepared MetadataWorker::selectorQuery(http::Request& r,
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
  return ForwardedParams(params, std::move(selectors));
}

MetadataWorker::Prepared MetadataWorker::exemplarQuery(http::Request& r,
                                                       const std::string& projectId) const {
  // The query is escaped as it is sent, its project matchers expanded then.
  auto scoped = ForwardedQueryText::Scoped(ExpressionAdjuster(projectId, dialect_), r.params());
  if (!scoped.ok()) return apiFuncResult{{}, 500, Error{500, scoped.failure()}};
  return std::move(*scoped);
}

boost::asio::awaitable<apiFuncResult> MetadataWorker::forward(
    http::Request& r, std::function<Prepared()> prepare) const {
  Prepared prepared;
  if (r.target().raw_query.size() + r.body().size() <= kInlineRequestBytes) {
    prepared = prepare();
  } else {
    prepared = co_await Offload(std::move(prepare));
  }
  if (auto* refusal = std::get_if<apiFuncResult>(&prepared)) co_return std::move(*refusal);

  auto& query = std::get<std::shared_ptr<const ForwardedQueryText>>(prepared);
  auto request = ForwardRequest(backend_, r.target().path, std::move(query),
                                r.target().raw_query.size() + r.body().size());
  if (!request.ok()) co_return apiFuncResult{{}, 500, Error{500, request.failure()}};
  request->method = r.method() == "POST" ? boost::beast::http::verb::post
                                         : boost::beast::http::verb::get;
  if (logger_.Writes(Level::kDebug)) logger_.Debug("msg", http::WholeUrl(*request));

  auto answer = co_await backend_.exchange(std::move(*request));
  if (!answer.ok()) {
    logger_.Error("err", answer.error());
    co_return apiFuncResult{{}, 500, Error{500, answer.failure()}};
  }
  co_return apiFuncResult{std::move(answer->body), answer->status, std::nullopt,
                          std::move(answer->body_file)};
}

void RegisterMetadataRoutes(std::shared_ptr<const MetadataWorker> worker,
                            const authenticateFunc& authenticate, http::Router& router,
                            std::vector<http::Handler>& handlers) {
  for (const MetadataRoute& route : kRoutes) {
    const http::Router::HandlerId id = handlers.size();
    handlers.push_back(endpointHandler(
        authenticate, [worker, work = route.work](http::Request& r, const std::string& p) {
          return ((*worker).*work)(r, p);
        }));
    router.Handle("GET", route.path, id);
    if (route.post) router.Handle("POST", route.path, id);
  }
}

}  // namespace scopegate
