#include "src/gateway/backend_client.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "src/common/clean_path.h"
#include "src/common/version.h"

namespace scopegate {

namespace {

http::ClientOptions BackendOptions(std::optional<std::chrono::milliseconds> answer_timeout) {
  http::ClientOptions o;
  o.answer_timeout = answer_timeout;
  o.connect_timeout = std::chrono::seconds(30);
  o.proxy_from_environment = true;
  o.redirects_always_get = false;
  // The working bound is the recent need: connections unused for 90 s are closed, traffic
  // or not. These stop a burst from pinning connections to Prometheus, which accepts 512
  // by default (--web.max-connections): from each worker's sweep after the burst (within
  // 10 s) the idle ones of all workers together keep at most half of them, and leave the
  // rest to its other clients. A load of more queries at once than that keeps its own.
  o.max_idle_per_host = BackendClient::kMaxIdleConnections;
  o.max_idle_total = BackendClient::kMaxIdleConnections;
  o.max_header_bytes = 10 * 1024 * 1024;
  o.spill_body_bytes = BackendClient::kSpillBytes;
  o.user_agent = UserAgent();
  return o;
}

}  // namespace

BackendClient::BackendClient(BackendTarget target, metrics::Backend backend,
                             std::unique_ptr<http::Client> client, metrics::Metrics& metrics)
    : base_(std::move(target.base)), backend_(backend), client_(std::move(client)), metrics_(metrics) {
  for (const auto& [name, value] : target.headers) headers_.insert(name, value);
  const http::ConnectionCounts& counts = client_->connection_counts();
  metrics_.Watch(metrics::Gauge::kBackendConnectionsOpen, backend_,
                 [&counts] { return static_cast<double>(counts.open.load()); });
  metrics_.Watch(metrics::Gauge::kBackendConnectionsIdle, backend_,
                 [&counts] { return static_cast<double>(counts.idle.load()); });
}

std::unique_ptr<BackendClient> BackendClient::New(
    BackendTarget target, metrics::Backend backend,
    std::optional<std::chrono::milliseconds> answer_timeout, metrics::Metrics& metrics) {
  return std::unique_ptr<BackendClient>(new BackendClient(
      std::move(target), backend, http::Client::New(BackendOptions(answer_timeout)), metrics));
}

std::string BackendClient::endpointText(std::string_view path) const {
  std::string joined;
  joined.reserve(base_.path().size() + 1 + path.size());
  joined.append(base_.path());
  if (path.empty() || path.front() != '/') joined.push_back('/');
  joined.append(path);
  // Starting from a copy of the base keeps its other parts, such as a fragment, and replaces the
  // path alone.
  boost::urls::url u = base_;
  u.set_path(CleanPath(joined));
  return std::string(u.buffer());
}

Result<http::RequestUrl> BackendClient::endpointUrl(std::string_view path) const {
  // Paths may share a slot. The stored path is compared before use, so a collision costs another
  // parse and does not yield the wrong URL.
  Endpoint& slot = endpoints_[std::hash<std::string_view>{}(path) % kEndpointSlots];
  {
    std::lock_guard<std::mutex> lock(endpoints_mu_);
    // An unused slot has an empty path, which would equal an empty `path`; the test of the URL's
    // text tells them apart.
    if (!slot.url.buffer().empty() && slot.path == path) return slot.url;
  }
  // Parsed outside the lock, so other threads' lookups do not wait for it. Two threads may both
  // parse the same path; the later one stores an equal URL. A failure leaves the slot as it was.
  auto url = http::RequestUrl::Take(endpointText(path));
  if (!url.ok()) return url.failure();
  std::lock_guard<std::mutex> lock(endpoints_mu_);
  slot = Endpoint{std::string(path), *url};
  return url;
}

Result<http::ClientRequest> BackendClient::requestTo(
    std::string_view path, std::shared_ptr<const http::QueryText> query) const {
  auto url = endpointUrl(path);
  if (!url.ok()) return url.failure();
  http::ClientRequest request;
  request.repeatable = true;
  if (headers_.begin() != headers_.end()) request.headers = headers_;
  const auto held = query ? query->Held() : std::nullopt;
  if (held && url->view().has_fragment()) {
    auto whole = http::RequestUrl::Take(std::string(url->buffer()) + "?" + std::string(*held));
    if (!whole.ok()) return whole.failure();
    request.url = std::move(*whole);
    return request;
  }
  request.url = std::move(*url);
  request.query = std::move(query);
  return request;
}

boost::asio::awaitable<Result<BackendClient::Answer>> BackendClient::exchange(
    http::ClientRequest&& request) const {
  const auto start = std::chrono::steady_clock::now();
  auto response = co_await client_->Exchange(std::move(request));
  metrics::BackendOutcome outcome = metrics::BackendOutcome::kAnswered;
  if (!response.ok() || response->body_failure) {
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    outcome = cancellation.cancelled() != boost::asio::cancellation_type::none
                  ? metrics::BackendOutcome::kCanceled
                  : metrics::BackendOutcome::kFailed;
  }
  metrics_.BackendExchange(backend_, outcome, std::chrono::steady_clock::now() - start);
  if (!response.ok()) co_return response.failure();
  if (response->body_failure) co_return Failure{*response->body_failure};
  co_return Answer{response->status, std::move(response->body), std::move(response->body_file),
                   std::move(response->content_encoding)};
}

}  // namespace scopegate
