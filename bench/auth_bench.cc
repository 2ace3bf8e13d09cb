// The cache-hit path of the authentication stage, on one and on two threads, each thread
// with its own io_context as in the server. Argument 0: each thread presents its own
// credential; argument 1: all threads present the same one.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/auth/authenticator.h"
#include "src/auth/credential.h"
#include "src/frame/config.h"
#include "src/frame/logger.h"
#include "src/http/client/client.h"

namespace scopegate {
namespace {

namespace asio = boost::asio;

struct Stage {
  Stage() : null_fd(open("/dev/null", O_WRONLY)) {
    (void)cfg.LogLevel.Set("info");
    logger = NewLogger(cfg, null_fd);
    client = http::Client::New(http::ClientOptions{});
    auth = std::make_unique<Authenticator>(cfg, *client, tokens, group, *logger, metrics);
  }
  ~Stage() { close(null_fd); }

  Config cfg = DefaultConfig();
  int null_fd;
  std::unique_ptr<Logger> logger;
  std::unique_ptr<http::Client> client;
  TokenCache tokens{1000};
  CallGroup group;
  metrics::Metrics metrics;
  std::unique_ptr<Authenticator> auth;
};

Stage* stage = nullptr;

void BM_AuthenticateCacheHit(benchmark::State& state) {
  const bool shared_credential = state.range(0) == 1;
  if (state.thread_index() == 0) {
    stage = new Stage();
    for (int t = 0; t < state.threads(); ++t) {
      stage->tokens.Store(CacheKey("s3ss10n", "token-" + std::to_string(t)), "project-1",
                          std::chrono::hours(1));
    }
  }
  // Every thread passes here before any enters the loop, so the stage is ready there.
  const int me = shared_credential ? 0 : state.thread_index();
  boost::beast::http::fields headers;
  headers.set("X-Auth-Token", "token-" + std::to_string(me));
  headers.set("Cookie", "lang=en; session=s3ss10n");
  auto all_projects = [] { return std::string(); };

  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          authResult r = co_await stage->auth->authenticate(headers, all_projects);
          benchmark::DoNotOptimize(r);
          if (!r.projectId) state.SkipWithError("not a cache hit");
        }
      },
      asio::detached);
  ctx.run();
  // The loop ends at a barrier of all threads, after which none touches the stage.
  if (state.thread_index() == 0) {
    delete stage;
    stage = nullptr;
  }
}

BENCHMARK(BM_AuthenticateCacheHit)->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace scopegate

BENCHMARK_MAIN();
