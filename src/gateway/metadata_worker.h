// MetadataWorker: the endpoint workers of the "metadata-api" feature, which lets clients
// such as Grafana list series, label names and label values, read exemplars and learn the
// server's build, each confined to the caller's project before Prometheus sees it.
//
// Each worker confines its request's parameters and hands the request to the forwarding
// step (forwarder.h), as the query worker does: the parameter rule keeps every other
// parameter ("start", "end", "limit", ...) unchanged, and Prometheus's answer is relayed
// with its status.
//
// A match[] that is not a series selector, a missing match[] where one is required and a
// label name outside the label-name syntax are answered 400 with Prometheus's bad_data
// document, without asking Prometheus.
//
// Thread safety: immutable after construction; the workers may run on any number of
// threads at once.
#ifndef SCOPEGATE_GATEWAY_METADATA_WORKER_H_
#define SCOPEGATE_GATEWAY_METADATA_WORKER_H_

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "expr/dialect.h"
#include "src/gateway/forwarded_query_text.h"
#include "src/gateway/forwarder.h"
#include "src/gateway/pipeline.h"
#include "src/http/request.h"
#include "src/http/router.h"
#include "src/http/server/handler.h"

namespace scopegate {

class MetadataWorker {
 public:
  // `forwarder` must outlive the worker. Selectors and queries are read in `dialect`, as
  // the query worker reads queries.
  MetadataWorker(const Forwarder& forwarder, expr::Dialect dialect);

  MetadataWorker(const MetadataWorker&) = delete;
  MetadataWorker& operator=(const MetadataWorker&) = delete;

  // "/api/v1/series": at least one match[]; every match[] confined.
  boost::asio::awaitable<apiFuncResult> series(http::Request& r,
                                               const std::string& projectId) const;

  // "/api/v1/labels": every match[] confined; without any, the one match[] of the caller's
  // project is added (nothing for the unrestricted caller).
  boost::asio::awaitable<apiFuncResult> labels(http::Request& r,
                                               const std::string& projectId) const;

  // "/api/v1/label/<name>/values": the name checked against the label-name syntax, then as
  // labels.
  boost::asio::awaitable<apiFuncResult> labelValues(http::Request& r,
                                                    const std::string& projectId) const;

  // "/api/v1/query_exemplars": the "query" parameter confined exactly as the query worker
  // confines it (and, as there, a query that does not parse is answered 500).
  boost::asio::awaitable<apiFuncResult> exemplars(http::Request& r,
                                                  const std::string& projectId) const;

  // "/api/v1/status/buildinfo": forwarded as it is; it holds no series.
  boost::asio::awaitable<apiFuncResult> buildinfo(http::Request& r,
                                                  const std::string& projectId) const;

 private:
  // The query string with "query" confined as the query worker confines it, or the 500.
  Forwarder::Confined exemplarQuery(http::Request& r, const std::string& projectId) const;

  const Forwarder& forwarder_;
  const expr::Dialect dialect_;
};

// Registers the metadata routes with `router`, each running the request pipeline with
// `authenticate` around its worker, whose handlers go to `handlers`. `worker` must outlive
// the handlers.
void RegisterMetadataRoutes(const MetadataWorker& worker,
                            const authenticateFunc& authenticate, http::Router& router,
                            std::vector<http::Handler>& handlers);

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_METADATA_WORKER_H_
