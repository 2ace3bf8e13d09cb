/*
 * Serves scripted replies from one background thread that runs an io_context. An accept loop
 * starts a coroutine for each connection; it does the TLS handshake when a context was given, then
 * reads requests in turn, records each, asks the script for a reply, writes it and keeps, closes,
 * resets or stalls the connection. Counters are atomic and the request log has a mutex, because
 * tests read them from other threads. Destruction stops the io_context and joins the thread before
 * the state goes away.
 */
#include "tests/http/client/stand_in.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace scopegate::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// Completions yield a tuple that begins with the error code instead of throwing, so a failed
// operation ends its coroutine by a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

struct ClientStandIn::Impl {
  Impl(Script s, asio::ssl::context* t)
      : script(std::move(s)), tls(t), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      int n = accepted.fetch_add(1);
      asio::co_spawn(io, Serve(std::move(socket), n), asio::detached);
    }
  }

  template <class Stream>
  asio::awaitable<void> Talk(Stream& stream, tcp::socket& socket, int connection) {
    // Kept across requests, since a read may take in bytes of the next request along with the
    // current one.
    boost::beast::flat_buffer buffer;
    for (int nth = 0;; ++nth) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, kTuple);
      if (ec) co_return;
      Seen s;
      s.method = std::string(req.method_string());
      s.target = std::string(req.target());
      s.headers = static_cast<const bhttp::fields&>(req);
      s.body = req.body();
      s.connection = connection;
      s.nth_on_connection = nth;
      {
        // The lock ends before the script runs, so a script may call seen() without deadlock, and
        // the request is on record before any reply byte leaves.
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(s);
      }
      Reply reply = script(s);
      if (!reply.bytes.empty()) {
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(reply.bytes), kTuple);
        if (wec) co_return;
      }
      // Counts an empty reply too. A client may hold the whole reply before this rises.
      written.fetch_add(1);
      switch (reply.after) {
        case After::kKeep:
          continue;
        case After::kClose:
          // This acts on the TCP socket beneath any TLS stream, so a TLS client gets no
          // close_notify.
          socket.shutdown(tcp::socket::shutdown_send, ec);
          socket.close(ec);
          closed.fetch_add(1);
          co_return;
        case After::kReset: {
          // Let the bytes reach the client before the reset discards what is unsent.
          asio::steady_timer pause(io, std::chrono::milliseconds(100));
          co_await pause.async_wait(kTuple);
          // Linger with a zero timeout makes close send a reset instead of an orderly end.
          socket.set_option(asio::socket_base::linger(true, 0), ec);
          socket.close(ec);
          co_return;
        }
        case After::kHang: {
          asio::steady_timer forever(io, std::chrono::hours(1));
          co_await forever.async_wait(kTuple);
          co_return;
        }
      }
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket, int connection) {
    if (tls == nullptr) {
      co_await Talk(socket, socket, connection);
      co_return;
    }
    // The stream only refers to `socket`, which this coroutine's frame owns and which outlives it.
    asio::ssl::stream<tcp::socket&> stream(socket, *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await Talk(stream, socket, connection);
  }

  Script script;
  asio::ssl::context* tls;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::atomic<int> accepted{0};
  std::atomic<int> written{0};
  std::atomic<int> closed{0};
  mutable std::mutex mu;
  std::vector<Seen> seen;
  std::thread thread;
};

ClientStandIn::ClientStandIn(Script script, asio::ssl::context* tls)
    : impl_(std::make_unique<Impl>(std::move(script), tls)) {
  // Accept is queued before the thread starts; run() would return at once if it found no work.
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ClientStandIn::~ClientStandIn() {
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short ClientStandIn::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ClientStandIn::url(std::string_view path_and_query) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path_and_query);
}

int ClientStandIn::accepts() const { return impl_->accepted.load(); }

int ClientStandIn::replies_written() const { return impl_->written.load(); }

int ClientStandIn::closes() const { return impl_->closed.load(); }

std::vector<ClientStandIn::Seen> ClientStandIn::seen() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->seen;
}

// Each line in `fields` must bring its own CRLF, as the blank line that ends the header follows
// directly.
std::string ClientStandIn::Answer(int status, std::string_view body, std::string_view fields) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(fields) + "\r\n" + std::string(body);
}

}  // namespace scopegate::http
