/*
 * Dials, describes and accounts for client connections. DialConnection gathers endpoints, tries
 * them in turn within one connect limit, tunes the connected socket and, for TLS, binds the host
 * and shakes hands under a second limit. After each of these waits it asks the deadline first and
 * looks at the error code last, because a cancelled operation also reports an error that would
 * hide the real cause. The resulting ClientConnection owns a plain socket or a TLS stream, and its
 * destructor takes back what Count and SetIdle added to the shared counts.
 */
#include "src/http/client/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace scopegate::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, hence the
// std::tie assignments below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kKeepAliveSeconds = 30;
// At most this much of what is sent waits unsent in the kernel. A large forwarded query is
// then copied into the socket as the peer takes it, in short system calls, rather than
// megabytes at a time while the peer's reads and acknowledgements hold a core that other
// connections wait for. How much is in flight on the network is not limited by it.
constexpr int kUnsentBytesMark = 128 << 10;

std::string EndpointText(const tcp::endpoint& e) {
  std::string addr = e.address().to_string();
  if (e.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(e.port());
}

// A colon marks the host as an IPv6 address, since a DNS name has none and DialTarget carries it
// without brackets.
std::string HostPort(const DialTarget& t) {
  bool v6 = t.host.find(':') != std::string::npos;
  return (v6 ? "[" + t.host + "]" : t.host) + ":" + t.port;
}

// Errors are ignored throughout, because the connection can carry requests without these options.
void TuneSocket(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytesMark,
               sizeof kUnsentBytesMark);
}

// Asks OpenSSL to check the certificate against the host (a name or an IP address) and
// sends the name as SNI.
bool BindHost(SSL* ssl, const std::string& host) {
  // The parameters belong to `ssl`, so nothing is freed here. They are read during the handshake
  // and must be set before it.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  // Parsing serves as the test for an IP address, which is matched against the certificate's IP
  // entries and gets no SNI, as SNI carries names only.
  asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  // "*.example.com" may still match a host, but "w*.example.com" may not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
         SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

// The verification result comes first, since the handshake's error code does not tell what was
// wrong with the certificate.
std::string DescribeTlsFailure(SSL* ssl, const boost::system::error_code& ec) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("tls: failed to verify certificate: x509: ") +
           X509_verify_cert_error_string(verify);
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "remote closed the connection during the TLS handshake";
  }
  return "tls: " + DescribeError(ec);
}

}  // namespace

std::string DescribeError(const boost::system::error_code& ec) {
  std::string m = ec.message();
  // Only a capital followed by a small letter is lowered: "Connection refused" becomes "connection
  // refused", but "SSL error" keeps its acronym. The casts matter because the cctype functions are
  // undefined for negative char values.
  if (m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) &&
      std::islower(static_cast<unsigned char>(m[1]))) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

ClientConnection::ClientConnection(tcp::socket socket) : stream_(std::move(socket)) {}

ClientConnection::ClientConnection(TlsStream stream) : stream_(std::move(stream)) {}

// A connection destroyed while idle leaves both counts; one never passed to Count leaves neither.
ClientConnection::~ClientConnection() {
  if (!counts_) return;
  counts_->open.fetch_sub(1, std::memory_order_relaxed);
  if (idle_) counts_->idle.fetch_sub(1, std::memory_order_relaxed);
}

// Call once, before the connection is marked idle: the destructor subtracts one from each count
// whatever was added.
void ClientConnection::Count(std::shared_ptr<ConnectionCounts> counts) {
  counts_ = std::move(counts);
  counts_->open.fetch_add(1, std::memory_order_relaxed);
}

void ClientConnection::SetIdle(bool idle) {
  // Repeating the current state must not move the count a second time.
  if (idle == idle_) return;
  idle_ = idle;
  if (counts_) counts_->idle.fetch_add(idle ? 1 : -1, std::memory_order_relaxed);
}

tcp::socket& ClientConnection::socket() {
  if (auto* s = std::get_if<tcp::socket>(&stream_)) return *s;
  return std::get<TlsStream>(stream_).next_layer();
}

bool ClientConnection::Reusable(bool probe_peer) {
  // Leftover bytes would be read as the start of the next answer.
  if (buffer_.size() != 0) return false;
  if (!probe_peer) return true;
  char byte;
  // Peeks without waiting or consuming. A result of 0 means the peer closed, 1 means it sent
  // something unasked, and -1 with EAGAIN means open and quiet, the one reusable state. Under TLS
  // the peek sees raw records, so any record rules out reuse.
  ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string ClientConnection::Describe(const char* op, const boost::system::error_code& ec) {
  boost::system::error_code ignored;
  tcp::endpoint local = socket().local_endpoint(ignored);
  tcp::endpoint remote = socket().remote_endpoint(ignored);
  return std::string(op) + " tcp " + EndpointText(local) + "->" + EndpointText(remote) + ": " +
         op + ": " + DescribeError(ec);
}

void ClientConnection::Abort() noexcept {
  boost::system::error_code ignored;
  socket().cancel(ignored);
}

asio::awaitable<Result<std::unique_ptr<ClientConnection>>> DialConnection(
    const DialTarget& target, asio::ssl::context& tls, const DialLimits& limits,
    ClientDeadline& deadline) {
  auto executor = co_await asio::this_coro::executor;
  // Fixed once, so lookup and all connect attempts share the limit: of 30 s, a 4 s lookup leaves
  // 26 s for the addresses together.
  auto connect_end = std::chrono::steady_clock::now() + limits.connect;
  auto remaining = [&] { return connect_end - std::chrono::steady_clock::now(); };
  auto timed_out = [&] { return Failure{"dial tcp " + HostPort(target) + ": i/o timeout"}; };

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(target.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, static_cast<unsigned short>(std::stoul(target.port)));
  } else {
    tcp::resolver resolver(executor);
    tcp::resolver::results_type results;
    {
      // The inner scope ends the watch, whose callback refers to `resolver`, before the outcome is
      // judged.
      auto step = deadline.Watch([&resolver] { resolver.cancel(); }, remaining(), true);
      std::tie(ec, results) = co_await resolver.async_resolve(target.host, target.port, kTuple);
    }
    if (auto why = deadline.Interruption()) co_return Failure{*why};
    if (deadline.step_expired()) co_return timed_out();
    if (ec) co_return Failure{"dial tcp: lookup " + target.host + ": " + DescribeError(ec)};
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) co_return Failure{"dial tcp: lookup " + target.host + ": no such host"};
  }

  tcp::socket socket(executor);
  tcp::endpoint failed_at;
  for (const tcp::endpoint& e : endpoints) {
    // A socket whose connect failed is not used again. Closing it lets async_connect open a new
    // one of the next endpoint's family, so IPv4 can follow IPv6.
    socket.close(ec);
    failed_at = e;
    auto step = deadline.Watch([&socket] {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }, remaining());
    std::tie(ec) = co_await socket.async_connect(e, kTuple);
    // A plain failure moves on to the next address; success, interruption or expiry ends the loop.
    // If every address fails, `ec` and `failed_at` describe the last one.
    if (!ec || deadline.Interruption() || deadline.step_expired()) break;
  }
  if (auto why = deadline.Interruption()) co_return Failure{*why};
  if (deadline.step_expired()) co_return timed_out();
  if (ec) {
    co_return Failure{"dial tcp " + EndpointText(failed_at) + ": connect: " + DescribeError(ec)};
  }
  // Done before the socket moves into a TLS stream, so both kinds of connection are tuned.
  TuneSocket(socket);
  if (!target.tls) co_return std::make_unique<ClientConnection>(std::move(socket));

  // `socket` is moved from here on, so cancelling has to go through the stream's next_layer.
  ClientConnection::TlsStream stream(std::move(socket), tls);
  if (!BindHost(stream.native_handle(), target.host)) {
    co_return Failure{"tls: cannot use host name \"" + target.host + "\""};
  }
  {
    // The handshake has its own limit, not what is left of the connect limit.
    auto step = deadline.Watch([&stream] {
      boost::system::error_code ignored;
      stream.next_layer().cancel(ignored);
    }, limits.tls_handshake);
    std::tie(ec) = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  }
  if (auto why = deadline.Interruption()) co_return Failure{*why};
  if (deadline.step_expired()) co_return Failure{"net/http: TLS handshake timeout"};
  if (ec) co_return Failure{DescribeTlsFailure(stream.native_handle(), ec)};
  co_return std::make_unique<ClientConnection>(std::move(stream));
}

}  // namespace scopegate::http
