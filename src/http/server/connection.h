// ServeConnection: the whole life of one accepted client connection: read a request,
// route it, run its handler while watching whether the client leaves, write the answer, and
// repeat while the connection is kept alive. Malformed requests get the server's own 400,
// 431 or 501 answer and the connection is closed. The connection counts itself in `drain`
// and follows its stop (see drain.h).
//
// Thread safety: runs on the io_context of the socket; the router and handlers are shared,
// read-only, and must outlive the coroutine; `drain` is the socket's worker's and must
// outlive it too.
#ifndef SCOPEGATE_HTTP_SERVER_CONNECTION_H_
#define SCOPEGATE_HTTP_SERVER_CONNECTION_H_

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "src/http/server/drain.h"
#include "src/http/server/handler.h"
#include "src/http/router.h"

namespace scopegate::http {

boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router,
                                             const std::vector<Handler>& handlers,
                                             Drain& drain);

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_SERVER_CONNECTION_H_
