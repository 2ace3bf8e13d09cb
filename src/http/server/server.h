// Server: Scopegate's plain HTTP/1.x server. One listening socket, one single-threaded
// io_context per worker thread, each accepting on its own duplicate of that socket, the
// workers taking the accepted connections in turn, and one coroutine per connection that
// reads its requests one after the other, routes them and writes their answers.
//
// While a handler runs, the connection watches its client socket; when the client closes
// or resets the connection, the handler's coroutine receives a terminal cancellation.
//
// Thread safety: Listen and Run are called from one thread; the Router and the handlers
// are shared, read-only, by all worker threads.
#ifndef SCOPEGATE_HTTP_SERVER_SERVER_H_
#define SCOPEGATE_HTTP_SERVER_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "src/common/result.h"
#include "src/http/server/handler.h"
#include "src/http/router.h"

namespace scopegate::http {

class Server {
 public:
  // Binds and listens on `address` (host:port; an empty host means every local address,
  // an empty address means port 80). `handlers[id]` serves the routes the router
  // registered under `id`. On failure gives the listener's message, Go style
  // ("listen tcp 127.0.0.1:80: bind: permission denied").
  static Result<std::unique_ptr<Server>> Listen(std::string_view address, Router router,
                                                std::vector<Handler> handlers,
                                                unsigned threads);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The port actually bound (useful when listening on port 0).
  unsigned short port() const;

  // Serves on `threads` worker threads, the calling one included, until accepting fails
  // for a reason that is not temporary; gives that failure. Temporary accept failures
  // pause the accept loop (5 ms doubling to 1 s) with a line on standard error.
  Failure Run();

  // Makes Run return (with the failure text "server stopped"). Safe from any thread.
  void Stop();

  // A graceful stop: stops accepting, closes idle keep-alive connections, lets every request
  // already received finish (its answer says "Connection: close"), then makes Run return
  // with the failure text "server stopped" once no connection is left, or after `grace` at
  // the latest. Requires Run to be serving. Safe from any thread.
  void Shutdown(std::chrono::milliseconds grace);

  // Whether Run is accepting connections: from its start until it ends or a Shutdown
  // begins. Safe from any thread.
  bool accepting() const;

  // The client connections open now. Safe from any thread.
  std::int64_t open_connections() const;

  // Has every worker thread run `chore` once every `period` while Run serves, for work that
  // only a thread can do for itself. Call before Run.
  void SetWorkerChore(std::chrono::milliseconds period, std::function<void()> chore);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_SERVER_SERVER_H_
