// A stand-in for the program entry that stops after the command line: it prints the
// resulting settings when start-up would continue. Shell tests run it like the real binary.
#include <cstdio>
#include <string>
#include <vector>

#include "src/frame/command_line.h"
#include "src/frame/config.h"

int main(int argc, char** argv) {
  scopegate::Config cfg = scopegate::DefaultConfig();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = scopegate::ReadCommandLine(argc > 0 ? argv[0] : "", args, cfg)) return *status;
  std::printf("listen-address=%s\nkeystone-address=%s\nkeystone-auth-url=%s\n"
              "backend-auth-url=%s\nprometheus-address=%s\ncache-max-size=%lld\n"
              "cache-item-ttl=%lld\nlog-level=%s\n",
              cfg.ListenAddress.c_str(), cfg.KeystoneAddress.c_str(), cfg.KeystoneAuthUrl.c_str(),
              cfg.BackendAuthUrl.c_str(), cfg.PrometheusAddress.c_str(),
              static_cast<long long>(cfg.CacheMaxSize), static_cast<long long>(cfg.CacheItemTTL),
              cfg.LogLevel.String().c_str());
  return 0;
}
