#include "src/gateway/scopegate.h"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/beast/http/verb.hpp>

#include "src/common/version.h"
#include "src/gateway/expression_adjuster.h"
#include "src/gateway/forwarded_query_text.h"
#include "src/gateway/metadata_worker.h"
#include "src/gateway/offload.h"
#include "src/metrics/instrumented_handler.h"

namespace scopegate {

namespace {

http::ClientOptions IdentityOptions() {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  o.overall_timeout = std::chrono::seconds(10);
  o.proxy_from_environment = false;
  o.redirects_always_get = true;
  o.user_agent = UserAgent();
  return o;
}

// Requests whose query string and body together are longer than this have their parameters
// decoded and their query parsed, confined, printed and encoded off the I/O thread. Measured:
// about 1 ms for 4 KiB of regex matchers (the costliest text per byte), 0.15 ms for 4 KiB of
// plain selectors and functions, against some 20 us for the hand-over to the pool and back.
constexpr std::size_t kInlineRequestBytes = 4096;

// The request to forward for `r`: its parameters with the query scoped by `adjuster`, or the
// failure to parse the query.
Result<http::ClientRequest> ScopedRequest(const BackendClient& backend, http::Request& r,
                                          const ExpressionAdjuster& adjuster) {
  const auto method = r.method() == "POST" ? boost::beast::http::verb::post
                                           : boost::beast::http::verb::get;
  const std::size_t source = r.target().raw_query.size() + r.body().size();
  std::shared_ptr<const http::QueryText> query;
  if (source > kHeldQueryBytes) {
    // Long: the project's matcher is held as one byte per selector until it is sent, and
    // the request's texts (its body above all) are freed as soon as the query has been read.
    auto scoped = ForwardedQueryText::Scoped(adjuster, r.params());
    if (!scoped.ok()) return scoped.failure();
    query = std::move(*scoped);
  } else {
    auto scoped = adjuster.Adjust(r.params().First("query"));
    if (!scoped.ok()) return scoped.failure();
    if (source + scoped->size() > kHeldQueryBytes) {
      query = ForwardedQueryText::Forwarded(r.params().All(), std::move(*scoped));
    } else {
      query = std::make_shared<const http::HeldQueryText>(
          http::ForwardedQuery(r.params().All(), *scoped, std::string()));
    }
  }
  auto request = backend.requestTo(r.target().path, std::move(query));
  if (request.ok()) request->method = method;
  return request;
}

// Whether ScopedRequest for `r` runs on the offload pool rather than the I/O thread.
bool ScopedOffThread(http::Request& r) {
  return r.target().raw_query.size() + r.body().size() > kInlineRequestBytes;
}

}  // namespace

Scopegate::Scopegate(Config config, std::unique_ptr<metrics::Metrics> counted,
                     std::unique_ptr<BackendClient> backend,
                     std::unique_ptr<http::Client> identity, std::unique_ptr<Logger> log)
    : cfg(std::move(config)),
      metrics(std::move(counted)),
      keystoneClient(std::move(identity)),
      prometheusClient(std::move(backend)),
      tokens(cfg.CacheMaxSize),
      logger(std::move(log)),
      authenticator_(cfg, *keystoneClient, tokens, group, *logger, *metrics) {
  metrics->Watch(metrics::Gauge::kTokenCacheEntries,
                 [this] { return static_cast<double>(tokens.Size()); });
}

Result<std::unique_ptr<Scopegate>> NewScopegate(Config config) {
  auto counted = std::make_unique<metrics::Metrics>();
  auto backend = BackendClient::New(config.PrometheusAddress, *counted);
  if (!backend.ok()) return backend.failure();
  auto identity = http::Client::New(IdentityOptions());
  auto log = NewLogger(config);
  return std::unique_ptr<Scopegate>(new Scopegate(std::move(config), std::move(counted),
                                                  std::move(*backend), std::move(identity),
                                                  std::move(log)));
}

boost::asio::awaitable<authResult> Scopegate::authenticate(http::Request& r) {
  // The authenticator's coroutine, handed on: one frame fewer per request. It keeps the
  // lambda in its frame; `r` outlives it.
  return authenticator_.authenticate(
      r.headers(), [&r] { return std::string(r.params().First("all_projects")); });
}

boost::asio::awaitable<apiFuncResult> Scopegate::query(http::Request& r,
                                                       const std::string& projectId) {
  const auto dialect = cfg.Features.ExtendedPromql ? expr::Dialect::Extended : expr::Dialect::Classic;
  const ExpressionAdjuster adjuster(projectId, dialect);
  // A large request is scoped on the offload pool; the connection's coroutine, the only
  // other user of `r`, waits meanwhile. The job writes the request in place: handed back as
  // a result, it would take a second request's room in this coroutine's frame. (Nor may
  // co_await sit in a conditional expression here: built by GCC 12,
  // `cond ? co_await Offload(scope) : scope()` aborted the process on its first query with
  // "free(): invalid pointer".)
  std::optional<Result<http::ClientRequest>> request;
  auto scope = [&] {
    request.emplace(ScopedRequest(*prometheusClient, r, adjuster));
    return true;
  };
  if (ScopedOffThread(r)) {
    co_await Offload(scope);
  } else {
    scope();
  }
  if (!request->ok()) co_return apiFuncResult{{}, 500, Error{500, request->failure()}};
  if (logger->Writes(Level::kDebug)) logger->Debug("msg", http::WholeUrl(**request));

  auto answer = co_await prometheusClient->exchange(std::move(**request));
  if (!answer.ok()) {
    logger->Error("err", answer.error());
    co_return apiFuncResult{{}, 500, Error{500, answer.failure()}};
  }
  co_return apiFuncResult{std::move(answer->body), answer->status, std::nullopt,
                          std::move(answer->body_file)};
}

void Scopegate::RegisterRoutes(http::Router& router, std::vector<http::Handler>& handlers) {
  const http::Router::HandlerId id = handlers.size();
  handlers.push_back(endpointHandler(
      [this](http::Request& r) { return authenticate(r); },
      [this](http::Request& r, const std::string& p) { return query(r, p); }));
  for (const char* path : {"/api/v1/query", "/api/v1/query_range"}) {
    for (const char* method : {"GET", "POST"}) router.Handle(method, path, id);
  }
  if (cfg.Features.MetadataApi) {
    const auto dialect =
        cfg.Features.ExtendedPromql ? expr::Dialect::Extended : expr::Dialect::Classic;
    RegisterMetadataRoutes(
        std::make_shared<const MetadataWorker>(*prometheusClient, *logger, dialect),
        [this](http::Request& r) { return authenticate(r); }, router, handlers);
  }
  for (auto h = handlers.begin() + id; h != handlers.end(); ++h) {
    *h = metrics::Instrumented(std::move(*h), *metrics);
  }
}

}  // namespace scopegate
