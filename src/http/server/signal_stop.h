// SignalStop: a graceful stop on SIGTERM or SIGINT. While a SignalStop lives, those signals no
// longer end the process: the first one makes the server stop gracefully (Server::Shutdown),
// later ones are ignored. Destroying it gives both signals their default action again.
//
// Thread safety: the signals are awaited on a thread of the SignalStop's own; construct and
// destroy it on one thread, signalled() may be read from any.
#ifndef SCOPEGATE_HTTP_SERVER_SIGNAL_STOP_H_
#define SCOPEGATE_HTTP_SERVER_SIGNAL_STOP_H_

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "src/http/server/server.h"

namespace scopegate::http {

class SignalStop {
 public:
  // Requires `server` to outlive this object.
  SignalStop(Server& server, std::chrono::milliseconds grace);
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;
  ~SignalStop();

  // Whether a signal has begun a stop.
  bool signalled() const { return signalled_; }

 private:
  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
  std::atomic<bool> signalled_{false};
  std::thread thread_;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_SERVER_SIGNAL_STOP_H_
