#include "src/metrics/internal_listener.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/http/router.h"

namespace scopegate::metrics {

namespace {

http::Response Answer(unsigned status, const char* content_type, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", content_type);
  r.body = std::move(body);
  return r;
}

constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kExposition = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

Result<std::unique_ptr<InternalListener>> InternalListener::Start(std::string_view address,
                                                                  Metrics& metrics,
                                                                  const http::Server& main,
                                                                  std::function<bool()> backends_ready) {
  metrics.Watch(Gauge::kClientConnections,
                [&main] { return static_cast<double>(main.open_connections()); });

  using boost::asio::awaitable;
  struct Route {
    const char* path;
    http::Handler handler;
  };
  Route routes[] = {
      {"/metrics",
       [&metrics](http::Request&) -> awaitable<http::Response> {
         co_return Answer(200, kExposition, metrics.Exposition());
       }},
      {"/-/healthy",
       [](http::Request&) -> awaitable<http::Response> {
         co_return Answer(200, kPlain, "Scopegate is Healthy.\n");
       }},
      {"/-/ready",
       [&main, backends_ready](http::Request&) -> awaitable<http::Response> {
         if (main.accepting() && backends_ready()) {
           co_return Answer(200, kPlain, "Scopegate is Ready.\n");
         }
         co_return Answer(503, kPlain, "Scopegate is not ready.\n");
       }},
  };
  http::Router router;
  std::vector<http::Handler> handlers;
  for (Route& route : routes) {
    router.Handle("GET", route.path, handlers.size());
    handlers.push_back(std::move(route.handler));
  }

  auto server = http::Server::Listen(address, std::move(router), std::move(handlers), 1);
  if (!server.ok()) return server.failure();
  return std::unique_ptr<InternalListener>(new InternalListener(std::move(*server)));
}

// server_ is declared before thread_ and so is initialised first; the new thread may call Run at
// once.
InternalListener::InternalListener(std::unique_ptr<http::Server> server)
    : server_(std::move(server)), thread_([this] { (void)server_->Run(); }) {}

InternalListener::~InternalListener() {
  // Stop has to precede join, which waits until Run has returned.
  server_->Stop();
  thread_.join();
}

}  // namespace scopegate::metrics
