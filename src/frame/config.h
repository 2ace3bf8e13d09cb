// Config: every setting of Scopegate, filled once at start-up from the command line and
// read-only afterwards.
//
// Thread safety: after start-up nothing writes a Config, so any number of threads may read
// one concurrently without locking.
#ifndef SCOPEGATE_FRAME_CONFIG_H_
#define SCOPEGATE_FRAME_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "src/frame/features.h"
#include "src/frame/log_level.h"

namespace scopegate {

struct Config {
  std::string ListenAddress;
  std::string KeystoneAddress;
  std::string KeystoneAuthUrl;
  std::string BackendAuthUrl;
  std::string PrometheusAddress;
  int64_t CacheMaxSize = 0;
  int64_t CacheItemTTL = 0;  // seconds
  // Empty until the command line sets it. The member shares its type's name.
  ::scopegate::LogLevel LogLevel;
  // Extensions, set by hidden flags only; empty or all off by default.
  std::string InternalListenAddress;
  ::scopegate::Features Features;
  // Admission to Prometheus ("project-fairness"): requests in flight in all, and in flight
  // and waiting per project; the longest wait, in seconds.
  int64_t MaxConcurrentQueries = 20;
  int64_t ProjectMaxConcurrentQueries = 4;
  int64_t ProjectMaxQueuedQueries = 100;
  int64_t QueryQueueTimeout = 120;
  // The backends: Prometheus (or a compatible engine) at a URL instead of PrometheusAddress,
  // the headers sent with every request to it ("Name: value"), a replica to fail over to,
  // and the longest wait for an answer's header in seconds (0: none).
  std::string PrometheusUrl;
  std::vector<std::string> PrometheusHeaders;
  std::string PrometheusFallbackUrl;
  int64_t PrometheusAnswerTimeout = 0;
};

// The built-in defaults of the first seven fields; its log level is unset.
inline Config DefaultConfig() {
  Config c;
  c.ListenAddress = "0.0.0.0:3101";
  c.KeystoneAddress = "127.0.0.1:5000";
  c.KeystoneAuthUrl = "/v3/auth/tokens";
  c.BackendAuthUrl = "https://127.0.0.1:8888/api/v2/accounts/whoami/";
  c.PrometheusAddress = "127.0.0.1:9090";
  c.CacheMaxSize = 1000;
  c.CacheItemTTL = 120;
  return c;
}

}  // namespace scopegate

#endif  // SCOPEGATE_FRAME_CONFIG_H_
