// BackendClient: one backend of the query path (Prometheus, a replica of it, or an engine
// that speaks its query API). It holds the base URL of its target, the static headers every
// request to it carries and the HTTP client whose pool of connections reaches it (so
// redirects, the proxy of the environment, the pool and the memory bounds apply to each
// backend apart). It counts its exchanges, their time and its connections in Scopegate's
// metrics under its backend label.
//
// Thread safety: immutable after construction but for a small memo of endpoint URLs, kept
// under a lock; every method may run on any number of worker threads at once (the HTTP
// client keeps one pool per thread).
#ifndef SCOPEGATE_GATEWAY_BACKEND_CLIENT_H_
#define SCOPEGATE_GATEWAY_BACKEND_CLIENT_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/url/url.hpp>

#include "src/common/result.h"
#include "src/gateway/backend_target.h"
#include "src/http/client/client.h"
#include "src/metrics/metrics.h"

namespace scopegate {

class BackendClient {
 public:
  // What Prometheus answered: its status and its (decoded) body, which is held in a
  // temporary file when longer than kSpillBytes.
  struct Answer {
    unsigned status = 0;
    std::string body;         // empty when `body_file` holds the body
    http::BodyFile body_file;
    std::string content_encoding;  // of a body relayed as it came ("gzip"), else empty
  };

  static constexpr std::size_t kSpillBytes = 4 << 20;
  // Idle connections to Prometheus kept by the whole process.
  static constexpr std::size_t kMaxIdleConnections = 256;

  // Builds the client of `target`, counted as `backend`; `answer_timeout` limits the wait
  // for each answer's header (none when empty). `metrics` must outlive the client; it
  // watches the client's connections.
  static std::unique_ptr<BackendClient> New(BackendTarget target, metrics::Backend backend,
                                            std::optional<std::chrono::milliseconds> answer_timeout,
                                            metrics::Metrics& metrics);

  BackendClient(const BackendClient&) = delete;
  BackendClient& operator=(const BackendClient&) = delete;

  // The backend this client reaches, as its metrics name it.
  metrics::Backend backend() const { return backend_; }

  // The base URL with `path` joined to its path by one "/" and cleaned, as text to which
  // "?" and an encoded query may be appended.
  std::string endpointText(std::string_view path) const;

  // endpointText(path), parsed; fails with the URL parser's message. The URLs of the paths
  // asked for lately are kept, so forwarding to the same few endpoints parses no URL; the
  // result shares its text with the kept one.
  Result<http::RequestUrl> endpointUrl(std::string_view path) const;

  // A GET of the endpoint of `path` with the target's headers, with `query` (escaped) as
  // its URL's query when given.
  // The query travels beside the endpoint's kept URL: a held one goes out with the request
  // line, any other is read in pieces as it is sent. After an address with a fragment a held
  // query follows the endpoint's whole text, as it would in a URL written out. Fails with the
  // URL parser's message. The request is repeatable whatever method it is given later:
  // every endpoint the gateway forwards to only reads.
  Result<http::ClientRequest> requestTo(std::string_view path,
                                        std::shared_ptr<const http::QueryText> query) const;

  // Sends `request` and reads the whole answer. Honours the calling coroutine's
  // cancellation: a cancelled read fails with "context canceled". The failure text of a
  // send names the method and URL: `Get "URL": cause`. Requires `request` to live until the
  // exchange completes (it is taken by reference so that it stays out of the callers'
  // coroutine frames).
  boost::asio::awaitable<Result<Answer>> exchange(http::ClientRequest&& request) const;

 private:
  BackendClient(BackendTarget target, metrics::Backend backend,
                std::unique_ptr<http::Client> client, metrics::Metrics& metrics);

  // One kept endpoint URL: the last path that hashed to its slot.
  struct Endpoint {
    std::string path;
    http::RequestUrl url;  // empty while the slot is unused
  };
  static constexpr std::size_t kEndpointSlots = 16;

  const boost::urls::url base_;  // path without trailing "/"
  boost::beast::http::fields headers_;  // sent with every request; const after construction
  const metrics::Backend backend_;
  const std::unique_ptr<http::Client> client_;
  metrics::Metrics& metrics_;
  mutable std::mutex endpoints_mu_;
  mutable std::array<Endpoint, kEndpointSlots> endpoints_;  // guarded by endpoints_mu_
};

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_BACKEND_CLIENT_H_
