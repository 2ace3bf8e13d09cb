/*
 * Serves scripted HTTP answers from one background thread, with coroutines on a single io_context.
 * The constructor binds and listens before it starts that thread, so the port is known and clients
 * can connect as soon as it returns. Accept spawns a Serve coroutine per connection; Serve reads a
 * request, records it, asks the script for an action and carries it out, until an error or the
 * action ends the connection. The script, the request log and the counters are shared with the
 * test thread under one mutex.
 */
#include "tests/gateway/stand_in_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace scopegate::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct StandInServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  mutable std::mutex mu;
  Script script;
  std::vector<RecordedRequest> requests;
  int connections = 0;
  int closed = 0;
  // Requests held for a gathering, and the timer they wait on (used on the server's thread).
  int gathered = 0;
  std::shared_ptr<asio::steady_timer> gathering;

  // Returns once `n` requests have gathered here, or after 10 s.
  asio::awaitable<void> Gather(int n) {
    if (!gathering) {
      gathering = std::make_shared<asio::steady_timer>(io, std::chrono::seconds(10));
    }
    // The local copy keeps the timer alive for this waiter after the last arrival drops the
    // member; dropping it lets the next request start a new gathering with a new timer.
    auto mine = gathering;
    if (++gathered >= n) {
      gathered = 0;
      gathering.reset();
      mine->cancel();
      co_return;
    }
    // Expiry and the last arrival's cancel both resume here; the tuple form hands back the error
    // code instead of throwing it.
    co_await mine->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard<std::mutex> lock(mu);
        ++connections;
      }
      asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(64u << 20);  // as Prometheus, which takes very long query URLs
      auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, tuple);
      if (ec) break;
      bhttp::request<bhttp::string_body> req = parser.release();
      RecordedRequest rec{std::string(req.method_string()), std::string(req.target()),
                          req.base(), req.body()};
      StandInAction action;
      {
        std::lock_guard<std::mutex> lock(mu);
        requests.push_back(rec);
        // The script runs with the mutex held, so it must not call Requests(), Connections() or
        // SetScript(), which lock the same non-recursive mutex.
        action = script(rec);
      }
      if (action.gather > 0) co_await Gather(action.gather);
      if (action.delay.count() > 0) {
        asio::steady_timer timer(io, action.delay);
        co_await timer.async_wait(tuple);
      }
      if (action.shared_raw) {
        co_await asio::async_write(socket, asio::buffer(*action.shared_raw), tuple);
        break;
      }
      if (!action.raw.empty()) {
        co_await asio::async_write(socket, asio::buffer(action.raw), tuple);
        break;
      }
      // Status 0 with close set hangs up without a byte of answer; with another status the answer
      // is written first.
      if (action.close && action.status == 0) break;
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(action.status), 11};
      for (auto& [k, v] : action.headers) res.insert(k, v);
      res.body() = action.body;
      res.prepare_payload();
      res.keep_alive(!action.close && req.keep_alive());
      auto [wec, wn] = co_await bhttp::async_write(socket, res, tuple);
      if (wec || !res.keep_alive()) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    std::lock_guard<std::mutex> lock(mu);
    ++closed;
  }
};

StandInServer::StandInServer(Script script) : impl_(std::make_shared<Impl>()) {
  impl_->script = std::move(script);
  // Port 0 lets the kernel pick a free port, so several servers can run side by side;
  // local_endpoint() tells which it was.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

StandInServer::~StandInServer() {
  // Stopping makes run() return even while connections are open, so the join does not wait for a
  // client to hang up.
  impl_->io.stop();
  thread_.join();
}

std::vector<RecordedRequest> StandInServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

int StandInServer::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections;
}

int StandInServer::ClosedConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->closed;
}

void StandInServer::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->script = std::move(script);
}

}  // namespace scopegate::testing
