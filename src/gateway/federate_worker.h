// FederateWorker: the worker of "/federate" (feature "federate", GET only, as Prometheus serves
// it), through which a tenant's own Prometheus pulls the tenant's series from the shared one.
// Every match[] must be a series selector and is confined to the caller's project as the
// series endpoint confines it (a bad one is refused with the same 400 bad_data document,
// without asking Prometheus); the other parameters follow the parameter rule. The request
// goes through the forwarding step (forwarder.h), and Prometheus's answer, the text
// exposition format, is relayed as it is, with its status, as
// "text/plain; version=0.0.4; charset=utf-8" (the forwarded request names no other format).
// A request without match[] is answered as Prometheus answers one: 200 with an empty body,
// without asking.
//
// Thread safety: immutable after construction; federate may run on any number of threads at
// once.
#ifndef SCOPEGATE_GATEWAY_FEDERATE_WORKER_H_
#define SCOPEGATE_GATEWAY_FEDERATE_WORKER_H_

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

// The media type of Prometheus's federation answer.
inline constexpr const char* kTextExposition = "text/plain; version=0.0.4; charset=utf-8";

class FederateWorker {
 public:
  // `forwarder` must outlive the worker. Selectors are read in `dialect`.
  FederateWorker(const Forwarder& forwarder, expr::Dialect dialect)
      : forwarder_(forwarder), dialect_(dialect) {}

  FederateWorker(const FederateWorker&) = delete;
  FederateWorker& operator=(const FederateWorker&) = delete;

  boost::asio::awaitable<apiFuncResult> federate(http::Request& r,
                                                 const std::string& projectId) const;

 private:
  const Forwarder& forwarder_;
  const expr::Dialect dialect_;
};

// Registers "/federate" (GET) with `router`, running the request pipeline with
// `authenticate` around `worker`, whose handler goes to `handlers`. `worker` must outlive
// the handler.
void RegisterFederateRoute(const FederateWorker& worker, const authenticateFunc& authenticate,
                           http::Router& router, std::vector<http::Handler>& handlers);

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_FEDERATE_WORKER_H_
