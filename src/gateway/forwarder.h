// Forwarder: the one step from a confined request to Prometheus, which every route that asks
// Prometheus takes. A route hands it the request, the caller's project and how to confine
// the request's parameters (a callable that gives the query string to send, or the answer
// that refuses the request); the step
//   - runs the confining on the offload pool when the request's query string and body are
//     longer than kInlineRequestBytes, so that a long text does not stall the other
//     connections of the I/O thread, and on the I/O thread otherwise;
//   - with an Admission ("project-fairness"), waits for the request's turn in its project's
//     queue, and answers 429 (queue full) or 503 (queue timeout) by itself, with
//     Retry-After, a Prometheus-style error document and one warn record;
//   - sends the request's method (GET or POST) to the route's path on Prometheus, with the
//     confined query string and the backend's static headers, nothing else of the request;
//     with "--prometheus-fallback-url", a request that gets no answer, or 502, 503 or 504,
//     goes once to the other backend (fail_over.h says which is asked first), which is safe
//     as every forwarded endpoint only reads and no byte is relayed before the whole answer
//     is read; with "compression-passthrough",
//     it asks Prometheus for gzip when the client accepts gzip (http/accept_encoding.h) and
//     relays a gzip answer as it came, with Content-Encoding and Vary, and asks for the
//     identity coding otherwise;
//   - gives the answer to relay: Prometheus's status and body, the refusal the confining
//     made, or 500 with the failure logged at error.
// Which parameters the query string keeps is the parameter rule (forwarded_params.h).
//
// Thread safety: immutable after construction; forward may run on any number of threads at
// once.
#ifndef SCOPEGATE_GATEWAY_FORWARDER_H_
#define SCOPEGATE_GATEWAY_FORWARDER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/common/result.h"
#include "src/frame/logger.h"
#include "src/gateway/admission.h"
#include "src/gateway/backend_client.h"
#include "src/gateway/fail_over.h"
#include "src/gateway/offload.h"
#include "src/gateway/pipeline.h"
#include "src/http/client/query_text.h"
#include "src/http/request.h"
#include "src/metrics/metrics.h"

namespace scopegate {

// Requests whose query string and body together are longer than this are confined off the
// I/O thread. Measured: about 1 ms for 4 KiB of regex matchers (the costliest text per byte),
// 0.15 ms for 4 KiB of plain selectors and functions, against some 20 us for the hand-over
// to the pool and back.
inline constexpr std::size_t kInlineRequestBytes = 4096;

class Forwarder {
 public:
  // What confining a request gives: the query string to send (null: none), or the answer
  // that refuses the request without asking Prometheus.
  using Confined = std::variant<std::shared_ptr<const http::QueryText>, apiFuncResult>;

  // What becomes of the answer: relayed to the client, or read by Scopegate first (a
  // filtered answer), which always has it decoded.
  enum class Use { kRelayed, kRead };

  // `backends` (the primary first, then the fallback if any, as many as `failOver` chooses
  // between), `failOver`, `metrics`, `logger` and `admission` (none: every request starts
  // at once) must outlive the forwarder. `passCoding` is the "compression-passthrough"
  // feature.
  Forwarder(const std::vector<std::unique_ptr<BackendClient>>& backends, FailOver& failOver,
            metrics::Metrics& metrics, Logger& logger, Admission* admission, bool passCoding)
      : backends_(backends),
        failOver_(failOver),
        metrics_(metrics),
        logger_(logger),
        admission_(admission),
        passCoding_(passCoding) {}

  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Forwards `r`, a request of the caller's project `projectId` (empty: every project), to
  // its route, for `use`: `confine()` gives the query string to send, or the refusal. `confine` is
  // called once, on the offload pool when the request is long; it may use `r` there, whose
  // connection waits meanwhile. Requires `r` to outlive the forward.
  template <class Confine>
  boost::asio::awaitable<apiFuncResult> forward(http::Request& r, const std::string& projectId,
                                                Confine confine, Use use = Use::kRelayed) const;

 private:
  // Whether confining `r` runs on the offload pool.
  static bool confinedOffThread(http::Request& r) {
    return r.target().raw_query.size() + r.body().size() > kInlineRequestBytes;
  }

  // The request to send to `backend` for `r` with `query` (and the coding to ask for), or
  // the failure to build its URL.
  Result<http::ClientRequest> clientRequest(const BackendClient& backend, http::Request& r,
                                      std::shared_ptr<const http::QueryText> query, Use use) const;

  // Sends `r` with `query` to the backends in their order until one answers with neither
  // 502, 503 nor 504, or the client goes away, and sets `answer` to the last answer or
  // failure. Returns false, with the failure in `answer`, when a request could not be built.
  boost::asio::awaitable<bool> ask(http::Request& r, std::shared_ptr<const http::QueryText> query,
                                   Use use, Result<BackendClient::Answer>& answer) const;

  // The answer to relay for Prometheus's `answer`, or 500 with its failure logged.
  apiFuncResult relay(Result<BackendClient::Answer> answer, Use use) const;

  // The answer to a request of `projectId` that admission did not start.
  apiFuncResult refusal(Admission::Outcome outcome, const std::string& projectId) const;

  const std::vector<std::unique_ptr<BackendClient>>& backends_;
  FailOver& failOver_;
  metrics::Metrics& metrics_;
  Logger& logger_;
  Admission* const admission_;
  const bool passCoding_;
};

template <class Confine>
boost::asio::awaitable<apiFuncResult> Forwarder::forward(http::Request& r,
                                                         const std::string& projectId,
                                                         Confine confine, Use use) const {
  // The job writes its result in place, as a result handed back would take a second room in
  // this coroutine's frame. (Nor may co_await sit in a conditional expression here: built by
  // GCC 12, `cond ? co_await Offload(job) : job()` aborted the process on its first query
  // with "free(): invalid pointer".)
  Confined confined;
  auto job = [&] {
    confined = confine();
    return true;
  };
  if (confinedOffThread(r)) {
    co_await Offload(job);
  } else {
    job();
  }
  if (auto* refusal = std::get_if<apiFuncResult>(&confined)) co_return std::move(*refusal);

  Admission::Slot slot;  // held until the exchange ends
  if (admission_ != nullptr) {
    auto [outcome, started] = co_await admission_->Enter(projectId);
    if (outcome != Admission::Outcome::kStarted) co_return refusal(outcome, projectId);
    slot = std::move(started);
  }
  Result<BackendClient::Answer> answer = Failure{""};
  const bool sent = co_await ask(
      r, std::move(std::get<std::shared_ptr<const http::QueryText>>(confined)), use, answer);
  if (!sent) co_return apiFuncResult{{}, 500, Error{500, answer.failure()}};
  co_return relay(std::move(answer), use);
}

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_FORWARDER_H_
