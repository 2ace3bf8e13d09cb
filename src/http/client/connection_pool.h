// ConnectionPool: the idle keep-alive connections of one Client on one io_context, at most
// a fixed number per origin (scheme, host and port, or proxy). Idle connections are not
// closed for idleness; one found closed by its peer is dropped when taken.
//
// ConnectionPool::For finds the pool of a Client on the calling thread's io_context. The
// pools live in a service of that io_context and go when it is destroyed; the lookup takes
// no lock once a thread has met its io_context.
//
// Thread safety: a pool belongs to one io_context, which one thread runs.
#ifndef SCOPEGATE_HTTP_CLIENT_CONNECTION_POOL_H_
#define SCOPEGATE_HTTP_CLIENT_CONNECTION_POOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution_context.hpp>

#include "src/http/client/connection.h"

namespace scopegate::http {

class ConnectionPool {
 public:
  explicit ConnectionPool(std::size_t max_idle_per_origin) : max_idle_(max_idle_per_origin) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The pool of the client numbered `client_id` in `context`, made on first use with room
  // for `max_idle_per_origin` idle connections per origin. Call only on the thread that
  // runs `context`.
  static ConnectionPool& For(boost::asio::execution_context& context, std::uint64_t client_id,
                             std::size_t max_idle_per_origin);

  // The most recently returned idle connection to `origin` that is still usable, or null.
  std::unique_ptr<ClientConnection> Take(std::string_view origin);

  // Keeps `c` for reuse unless `origin` already has the most idle connections allowed, in
  // which case `c` is closed.
  void Put(std::string_view origin, std::unique_ptr<ClientConnection> c);

 private:
  const std::size_t max_idle_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<ClientConnection>>> idle_;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_CLIENT_CONNECTION_POOL_H_
