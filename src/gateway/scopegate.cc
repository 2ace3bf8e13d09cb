#include "src/gateway/scopegate.h"

#include <chrono>
#include <utility>

#include "src/common/version.h"
#include "src/gateway/backend_target.h"
#include "src/gateway/forwarded_params.h"
#include "src/metrics/instrumented_handler.h"

namespace scopegate {

namespace {

// The dialect in which queries and selectors are read.
expr::Dialect Dialect(const Config& cfg) {
  // The query, metadata and federation workers are all given this value, so they read selectors
  // alike.
  return cfg.Features.ExtendedPromql ? expr::Dialect::Extended : expr::Dialect::Classic;
}

// The admission of "project-fairness", with the limits of the command line; none without
// the feature.
std::unique_ptr<Admission> NewAdmission(const Config& cfg, metrics::Metrics& metrics) {
  if (!cfg.Features.ProjectFairness) return nullptr;
  // Expects limits that are not negative: the cast would turn -1 into the largest size_t.
  auto count = [](int64_t n) { return static_cast<std::size_t>(n); };
  return std::make_unique<Admission>(
      Admission::Limits{count(cfg.MaxConcurrentQueries), count(cfg.ProjectMaxConcurrentQueries),
                        count(cfg.ProjectMaxQueuedQueries),
                        std::chrono::seconds(cfg.QueryQueueTimeout)},
      &metrics);
}

http::ClientOptions IdentityOptions() {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  o.overall_timeout = std::chrono::seconds(10);
  o.proxy_from_environment = false;
  o.redirects_always_get = true;
  o.user_agent = UserAgent();
  return o;
}

}  // namespace

Scopegate::Scopegate(Config config, std::unique_ptr<metrics::Metrics> counted,
                     std::vector<std::unique_ptr<BackendClient>> backendClients,
                     std::unique_ptr<http::Client> identity, std::unique_ptr<Logger> log)
    : cfg(std::move(config)),
      metrics(std::move(counted)),
      keystoneClient(std::move(identity)),
      backends(std::move(backendClients)),
      failOver(backends.size()),
      tokens(cfg.CacheMaxSize),
      logger(std::move(log)),
      admission(NewAdmission(cfg, *metrics)),
      forwarder(backends, failOver, *metrics, *logger, admission.get(),
                cfg.Features.CompressionPassthrough),
      queries(forwarder, Dialect(cfg)),
      metadata(forwarder, Dialect(cfg)),
      filtered(forwarder, *logger),
      federation(forwarder, Dialect(cfg)),
      authenticator_(cfg, *keystoneClient, tokens, group, *logger, *metrics) {
  metrics->Watch(metrics::Gauge::kTokenCacheEntries,
                 [this] { return static_cast<double>(tokens.Size()); });
}

Result<std::unique_ptr<Scopegate>> NewScopegate(Config config) {
  auto targets = BackendTargets(config);
  if (!targets.ok()) return targets.failure();
  auto counted = std::make_unique<metrics::Metrics>();
  std::optional<std::chrono::milliseconds> answer_timeout;
  if (config.PrometheusAnswerTimeout > 0) {
    answer_timeout = std::chrono::seconds(config.PrometheusAnswerTimeout);
  }
  if (targets->size() > 1) counted->EnableFallback();
  std::vector<std::unique_ptr<BackendClient>> backends;
  for (std::size_t i = 0; i < targets->size(); ++i) {
    const auto name = i == 0 ? metrics::Backend::kPrimary : metrics::Backend::kFallback;
    backends.push_back(
        BackendClient::New(std::move((*targets)[i]), name, answer_timeout, *counted));
  }
  auto identity = http::Client::New(IdentityOptions());
  auto log = NewLogger(config);
  return std::unique_ptr<Scopegate>(new Scopegate(std::move(config), std::move(counted),
                                                  std::move(backends), std::move(identity),
                                                  std::move(log)));
}

boost::asio::awaitable<authResult> Scopegate::authenticate(http::Request& r) {
  // The authenticator's coroutine, handed on: one frame fewer per request. It keeps the
  // lambda in its frame; `r` outlives it.
  return authenticator_.authenticate(
      r.headers(), [&r] { return std::string(r.params().First(kAllProjectsParam)); });
}

void Scopegate::RegisterRoutes(http::Router& router, std::vector<http::Handler>& handlers) {
  // Marks where this call's handlers begin. If the table already holds three, only those from
  // index 3 on are wrapped below, and the earlier ones are left alone.
  const http::Router::HandlerId id = handlers.size();
  const authenticateFunc authStage = [this](http::Request& r) { return authenticate(r); };
  RegisterQueryRoutes(queries, authStage, router, handlers);
  if (cfg.Features.MetadataApi) RegisterMetadataRoutes(metadata, authStage, router, handlers);
  RegisterFilteredRoutes(filtered, cfg.Features, authStage, router, handlers);
  if (cfg.Features.Federate) RegisterFederateRoute(federation, authStage, router, handlers);
  // Each handler is replaced in its own place, so the ids already given to the router still fit.
  // This must follow the last registration, or later handlers would go uncounted.
  for (auto h = handlers.begin() + id; h != handlers.end(); ++h) {
    *h = metrics::Instrumented(std::move(*h), *metrics);
  }
}

}  // namespace scopegate
