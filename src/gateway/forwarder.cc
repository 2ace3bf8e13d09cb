#include "src/gateway/forwarder.h"

#include <string>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/verb.hpp>

#include "src/frame/quote.h"
#include "src/http/accept_encoding.h"

namespace scopegate {

namespace {

// The seconds a refused client is asked to wait before it tries again: long enough for a
// queue of queries of tens of milliseconds each to move on, short for a dashboard.
constexpr const char* kRetryAfterSeconds = "5";

// A refusal as Prometheus writes its own errors.
std::string errorDocument(std::string_view type, std::string_view message) {
  return "{\"status\":\"error\",\"errorType\":\"" + std::string(type) + "\",\"error\":\"" +
         std::string(message) + "\"}";
}

// Whether the other backend is asked after this outcome: no answer, or the answer of a
// proxy or server that could not serve the request.
bool failsOver(const Result<BackendClient::Answer>& answer) {
  return !answer.ok() || answer->status == 502 || answer->status == 503 || answer->status == 504;
}

std::string cause(const Result<BackendClient::Answer>& answer) {
  return answer.ok() ? "answered " + std::to_string(answer->status) : answer.error();
}

}  // namespace

Result<http::ClientRequest> Forwarder::clientRequest(const BackendClient& backend, http::Request& r,
                                              std::shared_ptr<const http::QueryText> query,
                                              Use use) const {
  auto request = backend.requestTo(r.target().path, std::move(query));
  if (!request.ok()) return request;
  request->method = r.method() == "POST" ? boost::beast::http::verb::post
                                         : boost::beast::http::verb::get;
  if (passCoding_ && use == Use::kRelayed) {
    request->accept_encoding = http::AcceptsGzip(r.headers()) ? "gzip" : "identity";
  }
  if (logger_.Writes(Level::kDebug)) logger_.Debug("msg", http::WholeUrl(*request));
  return request;
}

boost::asio::awaitable<bool> Forwarder::ask(http::Request& r,
                                           std::shared_ptr<const http::QueryText> query, Use use,
                                           Result<BackendClient::Answer>& answer) const {
  const FailOver::Order order = failOver_.order(FailOver::Clock::now());
  for (std::size_t i = 0; i < order.count; ++i) {
    const std::size_t b = order.backends[i];
    auto request = clientRequest(*backends_[b], r, query, use);
    if (!request.ok()) {
      answer = request.failure();
      co_return false;
    }
    answer = co_await backends_[b]->exchange(std::move(*request));
    if (!failsOver(answer)) {
      failOver_.answered(b);
      break;
    }
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) break;
    failOver_.failed(b, FailOver::Clock::now());
    if (i + 1 < order.count) {
      metrics_.FailOver();
      const BackendClient& next = *backends_[order.backends[i + 1]];
      logger_.Warn("msg", "the " + std::string(metrics::BackendName(backends_[b]->backend())) +
                              " backend failed (" + cause(answer) + "); asking the " +
                              std::string(metrics::BackendName(next.backend())));
    }
  }
  co_return true;
}

apiFuncResult Forwarder::relay(Result<BackendClient::Answer> answer, Use use) const {
  if (!answer.ok()) {
    logger_.Error("err", answer.error());
    return apiFuncResult{{}, 500, Error{500, answer.failure()}};
  }
  apiFuncResult result{std::move(answer->body), answer->status, std::nullopt,
                       std::move(answer->body_file)};
  if (passCoding_ && use == Use::kRelayed && !answer->content_encoding.empty()) {
    result.headers = {{"Content-Encoding", std::move(answer->content_encoding)},
                      {"Vary", "Accept-Encoding"}};
  }
  return result;
}

apiFuncResult Forwarder::refusal(Admission::Outcome outcome, const std::string& projectId) const {
  const Admission::Limits& limits = admission_->limits();
  switch (outcome) {
    case Admission::Outcome::kQueueFull: {
      const std::string limit = std::to_string(limits.project_max_queued);
      logger_.Warn("msg", "query refused: project " + Quote(projectId) + " has " + limit +
                              " queries waiting (project-max-queued-queries)");
      return apiFuncResult{
          errorDocument("too_many_requests",
                        "too many queries of this project are waiting: the limit is " + limit),
          429, std::nullopt, {}, nullptr, {{"Retry-After", kRetryAfterSeconds}}};
    }
    case Admission::Outcome::kQueueTimeout: {
      const std::string limit = std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(limits.queue_timeout).count());
      logger_.Warn("msg", "query refused: a query of project " + Quote(projectId) +
                              " waited " + limit + "s (query-queue-timeout)");
      return apiFuncResult{
          errorDocument("timeout", "the query waited longer than the queue timeout of " + limit + "s"),
          503, std::nullopt, {}, nullptr, {{"Retry-After", kRetryAfterSeconds}}};
    }
    case Admission::Outcome::kStarted:
    case Admission::Outcome::kLeft:
      break;
  }
  // The client went away while it waited: nobody reads this answer.
  return apiFuncResult{{}, 500, Error{500, Failure{"context canceled"}}};
}

}  // namespace scopegate
