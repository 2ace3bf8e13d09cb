// FilteredWorker: the endpoint workers of the paths whose answers Prometheus cannot confine to
// a project, so that Scopegate reduces them to the caller's part (answer_filters.h):
//   - "/api/v1/rules" and "/api/v1/alerts" (feature "rules-api"): the project's alerts, and
//     the rules labelled for it or holding its alerts;
//   - "/api/v1/metadata" (feature "metadata-api"): the type, help and unit of the metric
//     families the project has series of. The project's metric names come from a second
//     request, "/api/v1/label/__name__/values" with match[]={project_id="<id>"}; "limit" is
//     applied to the filtered list (Prometheus is asked without it) and must be an integer
//     as Prometheus reads one (else 400 "limit must be a number", without asking).
// Every request to Prometheus goes through the forwarding step (forwarder.h) with the
// request's parameters as the parameter rule keeps them ("type", "metric" and any other).
//
// The caller of every project (an administrator asking for all projects) gets Prometheus's
// answer as it is. For any other caller, a 200 answer that is not the document expected, or
// another status whose body is not Prometheus's error document, is a broken answer: 500
// with an empty body and one error record, never a part of it relayed. An error document
// is relayed with its status. Answers longer than kInlineAnswerBytes are filtered on the
// offload pool.
//
// Thread safety: immutable after construction; the workers may run on any number of
// threads at once.
#ifndef SCOPEGATE_GATEWAY_FILTERED_WORKER_H_
#define SCOPEGATE_GATEWAY_FILTERED_WORKER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/frame/features.h"
#include "src/frame/logger.h"
#include "src/gateway/answer_filters.h"
#include "src/gateway/forwarder.h"
#include "src/gateway/pipeline.h"
#include "src/http/request.h"
#include "src/http/router.h"
#include "src/http/server/handler.h"

namespace scopegate {

// Answers longer than this are filtered on the offload pool. Measured (answer_filters_bench):
// the filters read about 370 MB/s, so 64 KiB holds a thread some 0.18 ms, about what confining
// 4 KiB of plain selectors takes (kInlineRequestBytes), against some 20 us for the hand-over
// to the pool and back.
inline constexpr std::size_t kInlineAnswerBytes = 64 * 1024;

class FilteredWorker {
 public:
  // `forwarder` and `logger` must outlive the worker.
  FilteredWorker(const Forwarder& forwarder, Logger& logger)
      : forwarder_(forwarder), logger_(logger) {}

  FilteredWorker(const FilteredWorker&) = delete;
  FilteredWorker& operator=(const FilteredWorker&) = delete;

  boost::asio::awaitable<apiFuncResult> rules(http::Request& r, const std::string& projectId) const;
  boost::asio::awaitable<apiFuncResult> alerts(http::Request& r,
                                               const std::string& projectId) const;
  boost::asio::awaitable<apiFuncResult> metadata(http::Request& r,
                                                 const std::string& projectId) const;

 private:
  // What a filter gives for an answer body.
  using Filtering = Result<http::SpillingBody>;

  // Prometheus's `answer` to a request for `path`, reduced by `filter` when it is 200 (to
  // the error document otherwise): the answer to give, or the broken answer, logged.
  template <class Filter>
  boost::asio::awaitable<apiFuncResult> reduced(apiFuncResult answer, std::string_view path,
                                                Filter filter) const;

  // The metric names of `projectId` as Prometheus lists them, or the answer to give instead.
  boost::asio::awaitable<std::variant<MetricNames, apiFuncResult>> metricNames(
      const std::string& projectId) const;

  // The 500 for a broken answer of Prometheus to `path`, logged with `failure`.
  apiFuncResult broken(std::string_view path, const Failure& failure) const;

  const Forwarder& forwarder_;
  Logger& logger_;
};

// Registers with `router` the routes of `worker` whose features `features` enables, each
// running the request pipeline with `authenticate` around its worker (GET only, as Prometheus
// serves these), whose handlers go to `handlers`. `worker` must outlive the handlers.
void RegisterFilteredRoutes(const FilteredWorker& worker, const Features& features,
                            const authenticateFunc& authenticate, http::Router& router,
                            std::vector<http::Handler>& handlers);

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_FILTERED_WORKER_H_
