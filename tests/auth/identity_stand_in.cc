#include "tests/auth/identity_stand_in.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace scopegate::testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

IdentityStandIn::IdentityStandIn()
    : acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  Accept();
  thread_ = std::thread([this] { ctx_.run(); });
}

IdentityStandIn::~IdentityStandIn() {
  ctx_.stop();
  thread_.join();
}

void IdentityStandIn::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<IdentityStandIn::Recorded> IdentityStandIn::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

IdentityStandIn::Reply IdentityStandIn::Answer(const Recorded& r) {
  std::lock_guard lock(mu_);
  requests_.push_back(r);
  return script_ ? script_(r) : Reply{};
}

void IdentityStandIn::Accept() {
  asio::co_spawn(
      ctx_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(
              ctx_,
              [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
                tcp::socket socket = std::move(s);
                beast::flat_buffer buffer;
                for (;;) {
                  beast::http::request<beast::http::string_body> req;
                  auto [rec, n] = co_await beast::http::async_read(
                      socket, buffer, req, asio::as_tuple(asio::use_awaitable));
                  if (rec) co_return;
                  Recorded recorded{std::string(req.method_string()), std::string(req.target()),
                                    req.base()};
                  Reply reply = Answer(recorded);
                  asio::steady_timer timer(ctx_);
                  if (reply.delay.count() > 0) {
                    timer.expires_after(reply.delay);
                    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                  }
                  if (reply.raw) {
                    co_await asio::async_write(socket, asio::buffer(*reply.raw),
                                               asio::as_tuple(asio::use_awaitable));
                    timer.expires_after(std::chrono::hours(1));
                    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                    co_return;
                  }
                  beast::http::response<beast::http::string_body> res(
                      static_cast<beast::http::status>(reply.status), 11);
                  for (const auto& [name, value] : reply.headers) res.insert(name, value);
                  res.body() = reply.body;
                  res.prepare_payload();
                  res.keep_alive(req.keep_alive());
                  auto [wec, wn] = co_await beast::http::async_write(
                      socket, res, asio::as_tuple(asio::use_awaitable));
                  if (wec || !req.keep_alive()) co_return;
                }
              },
              asio::detached);
        }
      },
      asio::detached);
}

}  // namespace scopegate::testing_support
