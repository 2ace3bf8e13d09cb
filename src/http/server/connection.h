// ServeConnection: the whole life of one accepted client connection: read a request,
// route it, run its handler while watching whether the client leaves, write the answer, and
// repeat while the connection is kept alive. Malformed requests get the server's own 400,
// 431 or 501 answer and the connection is closed. While the client is idle between requests
// the connection holds its socket and the watch on it, and no coroutine. The connection
// counts itself in its site's drain and follows its stop (see drain.h).
//
// Thread safety: runs on the io_context of the socket; the site's router and handlers are
// shared, read-only, and with the rest of the site must outlive the connection.
#ifndef SCOPEGATE_HTTP_SERVER_CONNECTION_H_
#define SCOPEGATE_HTTP_SERVER_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "src/http/server/drain.h"
#include "src/http/server/handler.h"
#include "src/http/router.h"

namespace scopegate::http {

// Where one worker serves its connections.
struct ConnectionSite {
  const Router& router;
  const std::vector<Handler>& handlers;
  Drain& drain;  // the worker's
  std::atomic<std::int64_t>& open_connections;  // counts each connection until it closes
};

// Serves `socket` from now until the connection closes. Requires to be called on the
// socket's io_context thread, and the site's drain not to be stopping.
void ServeConnection(boost::asio::ip::tcp::socket socket, ConnectionSite& site);

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_SERVER_CONNECTION_H_
