// ServedGateway: a Scopegate made from a Config, with the routes it registers served by a
// real http::Server on a free loopback port, on a thread of its own, until it is destroyed.
//
// Thread safety: made and destroyed on one thread; gate() and server() may be used from any
// thread while it lives.
#ifndef SCOPEGATE_TESTS_GATEWAY_SERVED_GATEWAY_H_
#define SCOPEGATE_TESTS_GATEWAY_SERVED_GATEWAY_H_

#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/frame/config.h"
#include "src/gateway/scopegate.h"
#include "src/http/server/server.h"

namespace scopegate::testing {

class ServedGateway {
 public:
  // Builds the gateway and serves it with `threads` workers. Records a test failure and gives
  // null when the gateway or its listener cannot be made.
  static std::unique_ptr<ServedGateway> Start(const Config& cfg, int threads) {
    auto gate = NewScopegate(cfg);
    if (!gate.ok()) {
      ADD_FAILURE() << gate.error();
      return nullptr;
    }
    http::Router router;
    std::vector<http::Handler> handlers;
    (*gate)->RegisterRoutes(router, handlers);
    auto server = http::Server::Listen("127.0.0.1:0", std::move(router), std::move(handlers),
                                       threads);
    if (!server.ok()) {
      ADD_FAILURE() << server.error();
      return nullptr;
    }
    return std::unique_ptr<ServedGateway>(
        new ServedGateway(std::move(*gate), std::move(*server)));
  }

  ServedGateway(const ServedGateway&) = delete;
  ServedGateway& operator=(const ServedGateway&) = delete;
  ~ServedGateway() { Stop(); }

  // Stops the server and waits until it has stopped serving. Later calls do nothing.
  void Stop() {
    if (!serving_.joinable()) return;
    server_->Stop();
    serving_.join();
  }

  Scopegate& gate() { return *gate_; }
  http::Server& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }

 private:
  ServedGateway(std::unique_ptr<Scopegate> gate, std::unique_ptr<http::Server> server)
      : gate_(std::move(gate)), server_(std::move(server)),
        serving_([this] { (void)server_->Run(); }) {}

  std::unique_ptr<Scopegate> gate_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

}  // namespace scopegate::testing

#endif  // SCOPEGATE_TESTS_GATEWAY_SERVED_GATEWAY_H_
