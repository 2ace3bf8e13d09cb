// Helpers shared by the client's tests: running exchanges on a test-owned io_context,
// with or without a cancellation emitted from outside.
#ifndef SCOPEGATE_TESTS_HTTP_CLIENT_TEST_SUPPORT_H_
#define SCOPEGATE_TESTS_HTTP_CLIENT_TEST_SUPPORT_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "src/http/client/client.h"

namespace scopegate::http {

inline ClientRequest Get(const std::string& url) {
  ClientRequest r;
  r.method = boost::beast::http::verb::get;
  r.url = *RequestUrl::Take(url);
  return r;
}

inline ClientRequest Post(const std::string& url) {
  ClientRequest r = Get(url);
  r.method = boost::beast::http::verb::post;
  return r;
}

// Runs one exchange on `io` to its end. When `cancel_when` is given, it is polled every
// few milliseconds while the exchange runs, and the first time it holds a terminal
// cancellation is emitted to the exchange's coroutine.
inline Result<ClientResponse> RunExchange(boost::asio::io_context& io, Client& client,
                                          ClientRequest req,
                                          std::function<bool()> cancel_when = nullptr) {
  namespace asio = boost::asio;
  std::optional<Result<ClientResponse>> out;
  asio::cancellation_signal signal;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await client.Exchange(std::move(req));
        out.emplace(std::move(r));
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  if (cancel_when) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(io);
          while (!out) {
            if (cancel_when()) {
              signal.emit(asio::cancellation_type::terminal);
              co_return;
            }
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
          }
        },
        asio::detached);
  }
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace scopegate::http

#endif  // SCOPEGATE_TESTS_HTTP_CLIENT_TEST_SUPPORT_H_
