// ClientConnection: one connection of the HTTP client to a server (or proxy), over plain
// TCP or TLS, with the bytes read past the last answer. DialConnection makes a new one.
//
// Thread safety: a connection belongs to one io_context and is used by one exchange at a
// time (or sits idle in that io_context's pool).
#ifndef SCOPEGATE_HTTP_CLIENT_CONNECTION_H_
#define SCOPEGATE_HTTP_CLIENT_CONNECTION_H_

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "src/common/result.h"
#include "src/http/client/connection_counts.h"
#include "src/http/client/deadline.h"

namespace scopegate::http {

class ClientConnection {
 public:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  explicit ClientConnection(boost::asio::ip::tcp::socket socket);
  explicit ClientConnection(TlsStream stream);
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;
  ~ClientConnection();

  // Counts the connection among the open ones of `counts` until it is destroyed.
  void Count(std::shared_ptr<ConnectionCounts> counts);

  // Marks the connection idle in a pool, or taken from it; the idle count follows once
  // Count has been called.
  void SetIdle(bool idle);

  // Calls `f` with the byte stream: the socket, or the TLS stream over it.
  template <class F>
  decltype(auto) Visit(F&& f) {
    return std::visit(std::forward<F>(f), stream_);
  }

  boost::asio::ip::tcp::socket& socket();
  boost::beast::flat_buffer& buffer() { return buffer_; }

  // Whether an idle connection can carry another request: no bytes are left over and, when
  // `probe_peer`, the peer has neither closed it nor sent anything since the last answer (one
  // system call).
  bool Reusable(bool probe_peer);

  // A failed socket operation, Go style: "read tcp 127.0.0.1:50000->127.0.0.1:9090: read:
  // connection reset by peer".
  std::string Describe(const char* op, const boost::system::error_code& ec);

  // Aborts the pending I/O; the connection is unusable afterwards.
  void Abort() noexcept;

 private:
  std::variant<boost::asio::ip::tcp::socket, TlsStream> stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<ConnectionCounts> counts_;
  bool idle_ = false;
};

// Where and how to connect.
struct DialTarget {
  std::string host;  // a name or an IP address, without brackets
  std::string port;
  bool tls = false;
};

struct DialLimits {
  ClientDeadline::Duration connect;        // name lookup and TCP connect
  ClientDeadline::Duration tls_handshake;
};

// Looks the host up, connects to its addresses in turn, sets TCP_NODELAY and keep-alive
// probes every 30 s, and for TLS shakes hands, sending SNI for a name and checking the
// server's certificate against `tls` and the host. Failure texts are Go's causes
// ("dial tcp 127.0.0.1:9: connect: connection refused", "dial tcp 10.0.0.1:80: i/o
// timeout", "net/http: TLS handshake timeout", "tls: failed to verify certificate: ...",
// or the deadline's interruption).
boost::asio::awaitable<Result<std::unique_ptr<ClientConnection>>> DialConnection(
    const DialTarget& target, boost::asio::ssl::context& tls, const DialLimits& limits,
    ClientDeadline& deadline);

// A Go style description of a socket failure: the message with a small first letter.
std::string DescribeError(const boost::system::error_code& ec);

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_CLIENT_CONNECTION_H_
