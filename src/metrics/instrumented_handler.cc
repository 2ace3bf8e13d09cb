/*
 * Wraps a handler in a coroutine that times it on the steady clock and records the outcome before
 * passing the response on unchanged.
 */
#include "src/metrics/instrumented_handler.h"

#include <chrono>
#include <utility>

namespace scopegate::metrics {

http::Handler Instrumented(http::Handler inner, Metrics& metrics) {
  return [inner = std::move(inner),
          &metrics](http::Request& r) -> boost::asio::awaitable<http::Response> {
    const auto start = std::chrono::steady_clock::now();
    http::Response response = co_await inner(r);
    // An exception from the inner handler leaves before this line, so it adds no count.
    metrics.Request(r.target().path, response.status, std::chrono::steady_clock::now() - start);
    co_return response;
  };
}

}  // namespace scopegate::metrics
