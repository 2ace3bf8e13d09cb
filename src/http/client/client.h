// Client: Scopegate's asynchronous HTTP/1.1 client, used in two configurations: the
// backend client that reaches Prometheus and the identity client that reaches Keystone and
// the session backend. It keeps keep-alive connections for reuse, follows redirects, asks
// for and decodes gzip answers, speaks TLS with verified certificates, and may go through
// the proxy named by the environment.
//
// Thread safety: one Client is shared by every worker thread. Exchange may run on any
// number of threads at once, provided each calling coroutine's executor belongs to an
// io_context that one thread runs (one io_context per core). Each such io_context gets its
// own pool of idle connections, found without a lock. The Client must outlive every
// Exchange in flight; idle connections of a destroyed Client stay with their io_context
// until it is destroyed.
#ifndef SCOPEGATE_HTTP_CLIENT_CLIENT_H_
#define SCOPEGATE_HTTP_CLIENT_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/url.hpp>

#include "src/common/result.h"
#include "src/http/body_file.h"
#include "src/http/client/connection_counts.h"
#include "src/http/client/query_text.h"
#include "src/http/client/request_url.h"

namespace scopegate::http {

struct ClientOptions {
  // Name lookup and TCP connect of one new connection.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Limit on the TLS handshake of one new connection.
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // Limit on a whole exchange: every request of its redirects and the answer body. None
  // when empty.
  std::optional<std::chrono::milliseconds> overall_timeout;
  // Send http URLs through the proxy that HTTP_PROXY (else http_proxy) names, except to
  // the hosts of NO_PROXY (else no_proxy), localhost and loopback addresses. The
  // environment is read once, by New.
  bool proxy_from_environment = false;
  // Every redirect goes on as GET. Otherwise 301, 302 and 303 turn any other method into
  // GET, and 307 and 308 keep it.
  bool redirects_always_get = false;
  // Idle keep-alive connections kept per scheme, host and port, per io_context: as many
  // as recent concurrency needed, up to this bound.
  std::size_t max_idle_per_host = 2;
  // Idle keep-alive connections kept by this client on all io_contexts together for longer
  // than a moment (ConnectionPool says how the surplus is closed); no bound when 0.
  std::size_t max_idle_total = 0;
  // An idle connection unused for this long is closed when its host is next used, or by the
  // serving thread's next sweep (ConnectionPool::SweepThisThread).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
  // Limit on the wait for an answer's header once its request is written, for each request
  // of an exchange; none when empty. A server that accepts connections but never answers
  // (stopped, or stuck) fails the exchange with "net/http: timeout awaiting response headers".
  std::optional<std::chrono::milliseconds> answer_timeout;
  // Limit on the answer's status line and header fields; a larger block fails the exchange.
  std::size_t max_header_bytes = 10 * 1024 * 1024;
  // Limit on the answer body, as it arrives and once decoded: reading stops there with the
  // body failure "net/http: answer body larger than N bytes", so an endless answer ends.
  std::size_t max_body_bytes = std::size_t{1} << 30;
  // An answer body longer than this, as it arrives or once decoded, is kept in an unnamed
  // temporary file (ClientResponse::body_file) instead of memory; 0 keeps every body in memory.
  std::size_t spill_body_bytes = 0;
  // The User-Agent sent unless the request carries its own; none when empty.
  std::string user_agent;
};

struct ClientRequest {
  // GET, or POST, which goes out with "Content-Length: 0", no Content-Type and no body.
  boost::beast::http::verb method = boost::beast::http::verb::get;
  // http or https.
  RequestUrl url;
  // When set, the URL's query, sent after the URL's path and a "?"; `url` then has none.
  std::shared_ptr<const QueryText> query;
  // Further header fields (X-Auth-Token, Cookie, ...). Credential fields are not carried
  // by a redirect to another scheme, host or port.
  boost::beast::http::fields headers;
  // The Accept-Encoding to send (static text), as a field of `headers` would be but without
  // building one: "gzip" keeps a gzip answer as it came (the caller relays it), any other
  // coding has a coded answer decoded; `headers` must then name no Accept-Encoding. Empty:
  // `headers` decide, and when they name none the client asks for gzip and decodes it.
  std::string_view accept_encoding;
  // Whether the request may go out a second time, whatever its method, when a reused
  // connection turns out closed before any byte of the answer: the server only reads what
  // it asks for. A GET always may.
  bool repeatable = false;
};

// The request's URL with its query, when that is given apart.
std::string WholeUrl(const ClientRequest& r);

struct ClientResponse {
  unsigned status = 0;
  // The whole body, gzip already decoded; empty when it is in `body_file`.
  std::string body;
  // The whole body instead, when it was longer than ClientOptions::spill_body_bytes.
  BodyFile body_file;
  // Set when reading or decoding the body failed part way; `body` then holds what was
  // read. "context canceled" when the exchange was cancelled after the header arrived,
  // "context deadline exceeded" when the overall limit ran out then.
  std::optional<std::string> body_failure;
  // The answer's Content-Encoding when its body is kept as it came (see KeepsCoding in
  // request.h); empty when there is none or the body was decoded. (Last: placed before
  // body_failure, the unoptimised GCC 12 build handed callers a corrupted result.)
  std::string content_encoding;
};

class Client {
 public:
  // Builds a client; loads the default trust store of OpenSSL (which honours
  // SSL_CERT_FILE and SSL_CERT_DIR) and, when asked, the proxy settings.
  static std::unique_ptr<Client> New(ClientOptions options);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends `req` on a pooled or a new connection, follows redirects and reads the whole
  // answer. Never throws.
  //
  // Honours the calling coroutine's terminal cancellation (for example when the client of
  // the incoming request has gone): before the answer's header arrived the exchange fails
  // with "context canceled"; afterwards the answer comes back with what was read and
  // `body_failure` "context canceled". The calling coroutine's throw_if_cancelled setting
  // is the same on return as on entry.
  //
  // A failure's text names the first request's method and the URL, Go style:
  // `Get "http://127.0.0.1:9/x": dial tcp 127.0.0.1:9: connect: connection refused`,
  // `... context canceled`, `... context deadline exceeded`, and for a redirect answer
  // to the tenth request `Get "LOCATION": stopped after 10 redirects` (the Location as
  // written).
  boost::asio::awaitable<Result<ClientResponse>> Exchange(ClientRequest req);

  // This client's open and idle connections, on every io_context.
  const ConnectionCounts& connection_counts() const;

 private:
  class Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_CLIENT_CLIENT_H_
