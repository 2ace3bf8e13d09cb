// Scopegate's program entry: read the command line, build the service object, listen (and,
// when asked, open the internal listener) and serve until serving fails. Every start-up
// failure is one plain line on standard error and exit status 1. With the feature
// "graceful-shutdown", SIGTERM and SIGINT drain the server (for at most 30 s) and the
// process exits with status 0. On a host that refuses io_uring, a build made with it first
// replaces itself with its epoll twin.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/frame/allocator.h"
#include "src/frame/command_line.h"
#include "src/frame/config.h"
#include "src/frame/event_backend.h"
#include "src/gateway/scopegate.h"
#include "src/http/client/connection_pool.h"
#include "src/http/router.h"
#include "src/http/server/server.h"
#include "src/http/server/signal_stop.h"
#include "src/metrics/internal_listener.h"

namespace {

int Fail(const std::string& prefix, const std::string& message) {
  std::fprintf(stderr, "%s%s\n", prefix.c_str(), message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (scopegate::IoUringRefused()) {
    return Fail("Failed to initialize http server: io_uring refused, and ",
                scopegate::ExecEpollBuild(argv));
  }
  // A client or log reader that went away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  scopegate::SetUpAllocator();

  scopegate::Config cfg = scopegate::DefaultConfig();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = scopegate::ReadCommandLine(argc > 0 ? argv[0] : "", args, cfg)) {
    return *status;
  }

  auto gate = scopegate::NewScopegate(cfg);
  if (!gate.ok()) return Fail("Failed to initialize scopegate: ", gate.error());

  scopegate::http::Router router;
  std::vector<scopegate::http::Handler> handlers;
  (*gate)->RegisterRoutes(router, handlers);

  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  auto server = scopegate::http::Server::Listen(cfg.ListenAddress, std::move(router),
                                                std::move(handlers), threads);
  if (!server.ok()) return Fail("Failed to initialize http server: ", server.error());
  // Each worker gives back its heap's free top and closes its expired idle connections to
  // Prometheus, whether or not requests come.
  (*server)->SetWorkerChore(scopegate::kReleaseInterval, [] {
    scopegate::ReleaseThreadHeapTop();
    scopegate::http::ConnectionPool::SweepThisThread(std::chrono::steady_clock::now());
  });
  std::unique_ptr<scopegate::metrics::InternalListener> internal;
  if (!cfg.InternalListenAddress.empty()) {
    const scopegate::Scopegate& service = **gate;
    auto started = scopegate::metrics::InternalListener::Start(
        cfg.InternalListenAddress, *service.metrics, **server,
        [&service] { return service.backendsReady(); });
    if (!started.ok()) return Fail("Failed to initialize http server: ", started.error());
    internal = std::move(*started);
  }
  std::optional<scopegate::http::SignalStop> stop;
  if (cfg.Features.GracefulShutdown) stop.emplace(**server, std::chrono::seconds(30));
  scopegate::Failure ended = (*server)->Run();
  if (stop && stop->signalled()) return 0;
  return Fail("Failed to initialize http server: ", ended.message);
}
