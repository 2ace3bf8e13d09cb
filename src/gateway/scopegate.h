// Scopegate: the one service object. It holds the configuration, Scopegate's own metrics,
// the HTTP clients (identity services, and one per backend: Prometheus and its fallback
// replica, if any, with the choice between them), the token cache, the call group, the
// root logger, the forwarding step and the endpoint workers, and it provides the first stage
// of every route's pipeline: authenticate.
//
// Thread safety: built once at start-up, then shared read-only by all worker threads; the
// token cache, the call group, the clients and the logger synchronise themselves.
#ifndef SCOPEGATE_GATEWAY_SCOPEGATE_H_
#define SCOPEGATE_GATEWAY_SCOPEGATE_H_

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/auth/authenticator.h"
#include "src/auth/call_group.h"
#include "src/auth/token_cache.h"
#include "src/common/result.h"
#include "src/frame/config.h"
#include "src/frame/logger.h"
#include "src/gateway/backend_client.h"
#include "src/gateway/fail_over.h"
#include "src/gateway/federate_worker.h"
#include "src/gateway/filtered_worker.h"
#include "src/gateway/forwarder.h"
#include "src/gateway/metadata_worker.h"
#include "src/gateway/pipeline.h"
#include "src/gateway/query_worker.h"
#include "src/http/client/client.h"
#include "src/http/router.h"
#include "src/http/server/server.h"
#include "src/metrics/metrics.h"

namespace scopegate {

class Scopegate {
 public:
  Scopegate(const Scopegate&) = delete;
  Scopegate& operator=(const Scopegate&) = delete;

  // The authentication stage for one request.
  boost::asio::awaitable<authResult> authenticate(http::Request& r);

  // The query routes (query_worker.h) and, with the "metadata-api" feature, the metadata
  // routes (metadata_worker.h), each running the pipeline around its worker: the router and
  // the handler table it indexes; with "metadata-api" and "rules-api", the filtered routes
  // that each enables (filtered_worker.h), with "federate" the federation route
  // (federate_worker.h). Every answer is counted in `metrics`. The handlers refer to this
  // object, which must outlive them.
  void RegisterRoutes(http::Router& router, std::vector<http::Handler>& handlers);

  // Whether the backends can answer: with a fallback, while one of them answered its last
  // exchange or has not been asked yet; with Prometheus alone, always (readiness then
  // follows the main server only).
  bool backendsReady() const { return backends.size() < 2 || failOver.ready(); }

  const Config cfg;
  const std::unique_ptr<metrics::Metrics> metrics;
  const std::unique_ptr<http::Client> keystoneClient;
  const std::vector<std::unique_ptr<BackendClient>> backends;  // the primary first
  FailOver failOver;
  TokenCache tokens;
  CallGroup group;
  const std::unique_ptr<Logger> logger;
  // Per-project admission to Prometheus, with the "project-fairness" feature; else null.
  const std::unique_ptr<Admission> admission;
  // The one step from a confined request to Prometheus, and the workers that take it.
  const Forwarder forwarder;
  const QueryWorker queries;
  const MetadataWorker metadata;
  const FilteredWorker filtered;
  const FederateWorker federation;

 private:
  friend Result<std::unique_ptr<Scopegate>> NewScopegate(Config config);
  Scopegate(Config config, std::unique_ptr<metrics::Metrics> counted,
            std::vector<std::unique_ptr<BackendClient>> backendClients,
            std::unique_ptr<http::Client> identity, std::unique_ptr<Logger> log);

  Authenticator authenticator_;
};

// Builds the service object: the backend clients (its only failures: the backends'
// addresses, URLs and headers, backend_target.h), the identity client, the root logger, the
// token cache and the empty call group.
Result<std::unique_ptr<Scopegate>> NewScopegate(Config config);

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_SCOPEGATE_H_
