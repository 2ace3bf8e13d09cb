#include "src/http/server/connection.h"

#include <unistd.h>

#include <array>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/read.hpp>

#include "src/http/server/answer_frame.h"
#include "src/http/server/client_watch.h"
#include "src/http/server/request_parser.h"

namespace scopegate::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A write's completion condition: done once every byte went out or on an error, each send
// offering all that is left. (Asio's default offers at most 64 KiB per send, which splits a
// large answer into many sends, each waking the client.)
std::size_t WholeSends(const boost::system::error_code& ec, std::size_t /*sent*/) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// The request header block may hold 1 MiB plus the 4 KiB of slack that Go's server allows.
constexpr std::size_t kMaxHeaderBytes = (1u << 20) + 4096;
// The bytes a connection may hold unparsed: a whole header block and one read beyond it. A
// chunk-size line (with its extensions) or a trailer block that does not fit is a bad
// request, so no client can grow its connection's buffer without bound.
constexpr std::size_t kMaxUnparsedBytes = kMaxHeaderBytes + 64 * 1024;
// Bodies up to this size go out with Content-Length, longer ones chunked.
constexpr std::size_t kMaxUnchunkedBody = 2048;
// A body held in a file is read back and sent in pieces of this size.
constexpr std::size_t kFileBodyPiece = 64 * 1024;

// ---------------------------------------------------------------------------------------
// Answers

// The Date header value, formatted at most once per second per thread.
const std::string& HttpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_second = now;
  }
  return cached;
}

// The server's own answers to requests it cannot hand to the router; each closes the connection.
struct ProtocolError {
  unsigned status;
  std::string_view body;
};
constexpr ProtocolError kBadRequest{400, "400 Bad Request"};
constexpr ProtocolError kHeaderTooLarge{431, "431 Request Header Fields Too Large"};
constexpr ProtocolError kUnsupportedTransferEncoding{501, "Unsupported transfer encoding"};

std::string ProtocolErrorBytes(const ProtocolError& e) {
  std::string out = "HTTP/1.1 " + std::to_string(e.status) + " " +
                    std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(e.status))) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += e.body;
  return out;
}

// Runs the handler with cancellation errors delivered as values rather than exceptions, so
// a cancelled pipeline can still produce its answer.
asio::awaitable<Response> RunHandler(const Handler& handler, Request& request) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Response r = co_await handler(request);
  co_return r;
}

// ---------------------------------------------------------------------------------------
// One connection

// Serves the requests of one connection, one at a time. The socket and the bytes read past
// the last request belong to ServeConnection's frame, which outlives this.
class Connection {
 public:
  Connection(tcp::socket& socket, beast::flat_buffer& buffer, ClientWatch& watch,
             const Router& router, const std::vector<Handler>& handlers, Drain& drain)
      : socket_(socket),
        buffer_(buffer),
        watch_(watch),
        router_(router),
        handlers_(handlers),
        drain_(drain) {}

  // Reads, routes and answers one request; gives whether the connection stays open.
  asio::awaitable<bool> ServeRequest() {
    RequestParser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // the body streams into a RequestBody, never held whole

    auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, parser, kTuple);
    if (IsClientGone(ec) || ec == asio::error::operation_aborted) co_return false;
    if (ec) {
      co_await Refuse(ec == bhttp::error::header_limit ? kHeaderTooLarge : kBadRequest);
      co_return false;
    }
    if (IsUnsupportedTransferEncoding(parser)) {
      co_await Refuse(kUnsupportedTransferEncoding);
      co_return false;
    }
    auto target = ParseTarget(parser.target());
    if (!target.ok()) {
      co_await Refuse(kBadRequest);
      co_return false;
    }
    if (!co_await ReadBody(parser)) co_return false;

    const std::string& method = parser.method();
    Response response;
    if (target->asterisk && method == "OPTIONS") {
      response = Router::AsteriskOptions();
    } else {
      auto routed = router_.Route(method, *target);
      if (auto* answer = std::get_if<Response>(&routed)) {
        response = std::move(*answer);
      } else {
        Request request(method, std::move(*target), std::move(parser.fields()),
                        std::move(parser.body()));
        std::optional<Response> handled =
            co_await RunWatched(handlers_[std::get<Router::HandlerId>(routed)], request);
        if (!handled) co_return false;  // a fault in the handler: drop the connection
        response = std::move(*handled);
      }
    }

    const bool keep_alive = parser.header_keep_alive() && !drain_.stopping();
    if (response.body_file) {
      co_return co_await WriteFileAnswer(std::move(response), parser.version(), keep_alive,
                                         method == "HEAD");
    }
    const std::string& body = response.body;
    AnswerFrame frame = FrameAnswer(response.status, response.headers, HttpDate(),
                                    parser.version(), keep_alive, body.size(), kMaxUnchunkedBody);
    boost::system::error_code wec;
    if (method == "HEAD") {
      std::tie(wec, std::ignore) =
          co_await asio::async_write(socket_, asio::buffer(frame.head), kTuple);
    } else if (frame.framing == BodyFraming::kChunked) {  // the body as one chunk
      frame.head += ChunkSizeLine(body.size());
      const std::array<asio::const_buffer, 3> bytes{
          asio::buffer(frame.head), asio::buffer(body), asio::buffer(kLastChunkAfterBody)};
      std::tie(wec, std::ignore) = co_await asio::async_write(socket_, bytes, WholeSends, kTuple);
    } else {
      const std::array<asio::const_buffer, 2> bytes{asio::buffer(frame.head), asio::buffer(body)};
      std::tie(wec, std::ignore) = co_await asio::async_write(socket_, bytes, WholeSends, kTuple);
    }
    if (wec || !frame.keep_alive) {
      boost::system::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      co_return false;
    }
    co_return true;
  }

 private:
  // The client closed or reset the connection, or left a request unfinished: nothing to answer.
  static bool IsClientGone(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
           ec == bhttp::error::partial_message || ec == asio::error::connection_reset;
  }

  static bool IsUnsupportedTransferEncoding(RequestParser& parser) {
    auto te = parser.fields().find(bhttp::field::transfer_encoding);
    return te != parser.fields().end() && parser.version() >= 11 &&
           !beast::iequals(te->value(), "chunked");
  }

  // Reads the rest of the request into the parser's RequestBody, which keeps what the
  // parameter lookup needs and drops the rest. Gives false when the connection is to be
  // closed without an answer.
  asio::awaitable<bool> ReadBody(RequestParser& parser) {
    if (parser.is_done()) co_return true;
    if (parser.version() >= 11) {
      auto expect = parser.fields().find(bhttp::field::expect);
      if (expect != parser.fields().end() && beast::iequals(expect->value(), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
        if (wec) co_return false;
      }
    }
    auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser, kTuple);
    if (ec && !IsClientGone(ec)) co_await Refuse(kBadRequest);
    co_return !ec;
  }

  // Writes an answer whose body is in a file: the header framed as BuildAnswer frames a long
  // body, then the file in pieces, each a chunk when chunked. A file that cannot be read ends
  // the connection before the body is complete, which the client sees as a broken answer.
  // Gives whether the connection stays open.
  asio::awaitable<bool> WriteFileAnswer(Response&& r, unsigned version, bool keep_alive,
                                        bool head) {
    const BodyFile file = std::move(r.body_file);
    const AnswerFrame frame = FrameAnswer(r.status, r.headers, HttpDate(), version, keep_alive,
                                          file.size(), kMaxUnchunkedBody);
    const bool chunked = frame.framing == BodyFraming::kChunked;
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(frame.head), kTuple);
    bool whole = !ec;
    if (whole && !head) {
      std::string piece(kFileBodyPiece, '\0');
      for (std::uint64_t offset = 0; whole && offset < file.size();) {
        auto got = file.ReadAt(offset, piece.data(), piece.size());
        if (!got.ok() || *got == 0) {
          whole = false;
          break;
        }
        offset += *got;
        auto bytes = asio::buffer(piece.data(), *got);
        if (chunked) {
          std::tie(ec, std::ignore) =
              co_await asio::async_write(socket_, bhttp::make_chunk(bytes), kTuple);
        } else {
          std::tie(ec, std::ignore) = co_await asio::async_write(socket_, bytes, kTuple);
        }
        whole = !ec;
      }
      if (whole && chunked) {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(socket_, bhttp::make_chunk_last(), kTuple);
        whole = !ec;
      }
    }
    if (!whole || !frame.keep_alive) {
      boost::system::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      co_return false;
    }
    co_return true;
  }

  // Runs a handler while watching the client; gives nothing when the handler faulted. The
  // watch goes on after the handler, as the wait for the client's next request.
  asio::awaitable<std::optional<Response>> RunWatched(const Handler& handler,
                                                      Request& request) {
    // Bytes of a pipelined request are already buffered: the client is still talking.
    if (buffer_.size() == 0) watch_.Arm();
    auto executor = co_await asio::this_coro::executor;
    auto [fault, response] = co_await asio::co_spawn(
        executor, RunHandler(handler, request), asio::bind_cancellation_slot(watch_.slot(), kTuple));
    watch_.EndHandler();
    if (fault) {
      ReportFault(fault);
      co_return std::nullopt;
    }
    co_return std::move(response);
  }

  void ReportFault(const std::exception_ptr& fault) {
    std::string what = "unknown fault";
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    boost::system::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    std::string line = "http: panic serving " +
                       (ec ? std::string("unknown") : peer.address().to_string() + ":" +
                                                          std::to_string(peer.port())) +
                       ": " + what + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }

  asio::awaitable<void> Refuse(const ProtocolError& e) {
    std::string bytes = ProtocolErrorBytes(e);
    co_await asio::async_write(socket_, asio::buffer(bytes), kTuple);
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  ClientWatch& watch_;
  const Router& router_;
  const std::vector<Handler>& handlers_;
  Drain& drain_;
};

// ---------------------------------------------------------------------------------------
// A connection's life

// The connection is gone: it leaves the counts it entered when it was accepted.
void Closed(ConnectionSite& site) {
  site.drain.Leave();
  --site.open_connections;
}

void Park(ClientWatch& watch, ConnectionSite& site);

// Serves requests from the one the client has begun to send until the connection closes or
// the client is idle; gives whether the connection was parked (and stays open).
asio::awaitable<bool> Serve(std::shared_ptr<ClientWatch> watch, ConnectionSite& site) {
  beast::flat_buffer buffer(kMaxUnparsedBytes);
  Connection connection(watch->socket(), buffer, *watch, site.router, site.handlers, site.drain);
  for (;;) {
    watch->Reset();
    if (!co_await connection.ServeRequest()) co_return false;
    if (buffer.size() > 0) continue;  // a pipelined request, read with the last one
    if (site.drain.stopping()) co_return false;
    // The watch armed for the last request's handler is already waiting, unless it saw the
    // next request arrive (or the client leave).
    if (watch->fired()) continue;
    Park(*watch, site);
    co_return true;
  }
}

void Spawn(std::shared_ptr<ClientWatch> watch, ConnectionSite& site) {
  auto executor = watch->socket().get_executor();
  asio::co_spawn(executor, Serve(std::move(watch), site),
                 [&site](const std::exception_ptr&, bool parked) {
                   if (!parked) Closed(site);
                 });
}

// A parked connection, called back when its client sends the next request or leaves. Marks
// its socket idle in the drain for as long as it exists unused.
class Resume {
 public:
  Resume(ClientWatch& watch, ConnectionSite& site) : watch_(&watch), site_(&site) {
    site_->drain.SetIdle(watch_->socket());
  }
  Resume(Resume&& other) noexcept
      : watch_(std::exchange(other.watch_, nullptr)), site_(other.site_) {}
  Resume& operator=(Resume&&) = delete;
  ~Resume() {
    if (watch_ != nullptr) site_->drain.ClearIdle(watch_->socket());
  }

  void operator()(const boost::system::error_code& ec) {
    ClientWatch& watch = *std::exchange(watch_, nullptr);
    site_->drain.ClearIdle(watch.socket());
    if (ec) {  // the stop closed it, or the socket failed
      Closed(*site_);
      return;
    }
    Spawn(watch.shared_from_this(), *site_);
  }

 private:
  ClientWatch* watch_;  // null once moved from or run
  ConnectionSite* site_;
};

// Leaves the idle connection to its watch. Requires the watch not to have fired.
void Park(ClientWatch& watch, ConnectionSite& site) {
  if (!watch.waiting()) watch.Arm();
  watch.Park(Resume(watch, site));
}

}  // namespace

void ServeConnection(tcp::socket socket, ConnectionSite& site) {
  ++site.open_connections;
  site.drain.Enter();
  const auto watch = std::make_shared<ClientWatch>(std::move(socket));
  Park(*watch, site);
}

}  // namespace scopegate::http
