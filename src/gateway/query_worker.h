// QueryWorker: the worker of the query routes, "/api/v1/query" and "/api/v1/query_range"
// (GET and POST). It confines the "query" parameter to the caller's project with the
// ExpressionAdjuster (a query that does not parse is answered 500) and hands the request to
// the forwarding step, with every other parameter kept by the parameter rule.
//
// The forwarded query string takes one of three forms, by the size of the request's query
// string and body ("source") and of the confined query:
//   - held: source and confined query together within kHeldQueryBytes (64 KiB): the query
//     string is written out whole, once;
//   - escaped as sent: source within 64 KiB, with the confined query over it: the
//     parameters are kept as views and escaped piece by piece as the client sends them;
//   - released: source over 64 KiB: once the query has been parsed the other parameters are
//     copied and the request's texts (its body above all) freed, and the project's matcher
//     is held as one placeholder byte per selector until it is sent (ForwardedQueryText).
//
// Thread safety: immutable after construction; query may run on any number of threads at
// once.
#ifndef SCOPEGATE_GATEWAY_QUERY_WORKER_H_
#define SCOPEGATE_GATEWAY_QUERY_WORKER_H_

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "expr/dialect.h"
#include "src/gateway/forwarder.h"
#include "src/gateway/pipeline.h"
#include "src/http/request.h"
#include "src/http/router.h"
#include "src/http/server/handler.h"

namespace scopegate {

class QueryWorker {
 public:
  // `forwarder` must outlive the worker. Queries are read in `dialect`.
  QueryWorker(const Forwarder& forwarder, expr::Dialect dialect)
      : forwarder_(forwarder), dialect_(dialect) {}

  QueryWorker(const QueryWorker&) = delete;
  QueryWorker& operator=(const QueryWorker&) = delete;

  // Confines the query of `r` to `projectId` (empty: every project), forwards the request
  // and gives the answer to relay.
  boost::asio::awaitable<apiFuncResult> query(http::Request& r,
                                              const std::string& projectId) const;

 private:
  // The query string to forward for `r`, or the 500 for a query that does not parse.
  Forwarder::Confined Confine(http::Request& r, const std::string& projectId) const;

  const Forwarder& forwarder_;
  const expr::Dialect dialect_;
};

// Registers the query routes with `router`, running the request pipeline with `authenticate`
// around `worker`, whose handler goes to `handlers`. `worker` must outlive the handler.
void RegisterQueryRoutes(const QueryWorker& worker, const authenticateFunc& authenticate,
                         http::Router& router, std::vector<http::Handler>& handlers);

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_QUERY_WORKER_H_
