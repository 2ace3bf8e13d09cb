/*
 * Waits for SIGTERM or SIGINT on a private io_context and thread, and passes the first one to
 * Server::Shutdown.
 */
#include "src/http/server/signal_stop.h"

#include <csignal>

namespace scopegate::http {

SignalStop::SignalStop(Server& server, std::chrono::milliseconds grace)
    : io_(1), signals_(io_, SIGTERM, SIGINT) {
  signals_.async_wait([this, &server, grace](boost::system::error_code ec, int) {
    if (ec) return;
    signalled_ = true;
    server.Shutdown(grace);
  });
  thread_ = std::thread([this] { io_.run(); });
}

SignalStop::~SignalStop() {
  // The thread uses this object's members, so it must be joined before they are destroyed.
  io_.stop();
  thread_.join();
}

}  // namespace scopegate::http
