// Handler: what serves one routed request. It runs on the connection's coroutine, may
// suspend, and gives the one answer; a terminal cancellation tells it that the client left.
//
// Thread safety: handlers are shared by every worker thread and must be safe to call
// concurrently.
#ifndef SCOPEGATE_HTTP_SERVER_HANDLER_H_
#define SCOPEGATE_HTTP_SERVER_HANDLER_H_

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "src/http/request.h"
#include "src/http/response.h"

namespace scopegate::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_SERVER_HANDLER_H_
