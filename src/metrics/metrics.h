// Metrics: Scopegate's own metrics, as the internal listener's "/metrics" exposes them in
// the Prometheus text format. The query path records into per-thread shards (see
// shards.h), never into a structure that all requests lock; each scrape drains the shards
// into a prometheus-cpp registry, reads the gauges it watches and serialises the registry.
//
// No label holds a credential, a query or a project: handlers come from a fixed table of
// routes, status codes are numbers, the rest are the enumerations below.
//
// Thread safety: the recording methods may run on any number of threads at once and take
// no lock. Watch is called during start-up, before the first scrape. Exposition and
// Collect may run on any thread; scrapes are serialised by a lock of their own.
#ifndef SCOPEGATE_METRICS_METRICS_H_
#define SCOPEGATE_METRICS_METRICS_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "src/metrics/shards.h"

namespace scopegate::metrics {

// The identity services, as the label "service" names them: "keystone", "session".
enum class Service { kKeystone, kSession };

// How a validation by an identity service ended, label "outcome": "granted" (a project was
// found), "refused" (the service or the document denied access), "failed" (the service
// could not be asked or did not answer).
enum class Validation { kGranted, kRefused, kFailed };

// How an exchange with Prometheus ended, label "outcome": "answered" (any status, the
// whole body read), "failed", "canceled" (the client of the request went away first).
enum class BackendOutcome { kAnswered, kFailed, kCanceled };

// Which backend an exchange went to, label "backend": "primary" (Prometheus, or the engine
// of --prometheus-url), "fallback" (the replica of --prometheus-fallback-url).
enum class Backend { kPrimary, kFallback };

// The label value of `backend`.
std::string_view BackendName(Backend backend);

// Why admission refused a request ("project-fairness"), label "reason": "queue_full",
// "queue_timeout".
enum class Refusal { kQueueFull, kQueueTimeout };

// The gauges read at scrape time.
enum class Gauge {
  kTokenCacheEntries,
  kClientConnections,
  kBackendConnectionsOpen,
  kBackendConnectionsIdle,
  kAdmissionWaiting,
  kAdmissionInFlight,
  kAdmissionProjectsWaiting,
};

class Metrics {
 public:
  using Duration = std::chrono::nanoseconds;

  // Every metric at zero, and the build info.
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One answered request of a routed path (counted under "other" when the path is not in
  // the table of routes) with the status answered and the time taken to answer.
  void Request(std::string_view path, unsigned status, Duration d);

  // One validation by an identity service.
  void IdentityValidation(Service service, Validation outcome, Duration d);

  // Token cache lookups of the authentication stage: a live entry, or none; an expired
  // entry counts as a miss and, when it is removed, as an expiration.
  void TokenCacheHit() { scalars_.Add(kCacheHits); }
  void TokenCacheMiss() { scalars_.Add(kCacheMisses); }
  void TokenCacheExpiration() { scalars_.Add(kCacheExpirations); }
  void TokenCacheEvictions(std::size_t n) {
    if (n > 0) scalars_.Add(kCacheEvictions, n);
  }

  // A request that waited for another request's validation of the same credential.
  void CollapsedWait() { scalars_.Add(kCollapsedWaits); }

  // One exchange with a backend.
  void BackendExchange(Backend backend, BackendOutcome outcome, Duration d);

  // Exposes the fallback's exchanges and the fail-overs from now on; call during start-up.
  void EnableFallback();
  // A request sent to the other backend after the first failed.
  void FailOver() { scalars_.Add(kFailOvers); }

  // Exposes the admission's counts from now on ("project-fairness"); call during start-up.
  void EnableAdmission();
  // A request refused by admission, and the time an admitted request waited.
  void AdmissionRefused(Refusal reason) { admission_refusals_.Add(static_cast<std::size_t>(reason)); }
  void AdmissionWait(Duration d) { admission_waits_.Observe(0, d); }

  // Has `read` give the gauge's value at each scrape; a gauge not watched is not exposed.
  // The backend gauges are watched once per backend, each under its "backend" label.
  void Watch(Gauge gauge, std::function<double()> read);
  void Watch(Gauge gauge, Backend backend, std::function<double()> read);

  // Every metric, drained and read now, as the Prometheus text exposition format (0.0.4).
  std::string Exposition();

  // The same as metric families.
  std::vector<prometheus::MetricFamily> Collect();

 private:
  enum Scalar {
    kCacheHits,
    kCacheMisses,
    kCacheExpirations,
    kCacheEvictions,
    kCollapsedWaits,
    kFailOvers,  // exposed once the fallback is enabled
    kScalars,
  };
  static constexpr std::size_t kServices = 2;
  static constexpr std::size_t kValidations = 3;
  static constexpr std::size_t kBackends = 2;
  static constexpr std::size_t kBackendOutcomes = 3;
  static constexpr std::size_t kGauges = 7;

  // One watched gauge of the exposition and what it reads.
  struct Watched {
    prometheus::Gauge* gauge;
    std::function<double()> read;
  };
  // Watch, for the series of `gauge` with `labels`.
  void WatchLabelled(Gauge gauge, const prometheus::Labels& labels, std::function<double()> read);
  // The family of `gauge`, registered on first use; requires scrape_mu_.
  prometheus::Family<prometheus::Gauge>& GaugeFamily(std::size_t gauge);
  // Registers `backend`'s exchange counters and histogram; requires scrape_mu_ or start-up.
  void AddBackend(std::size_t backend);
  static constexpr std::size_t kRefusals = 2;

  void DrainShards();  // requires scrape_mu_

  std::mutex scrape_mu_;
  prometheus::Registry registry_;  // guarded by scrape_mu_ after construction

  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& request_durations_;
  std::array<prometheus::Counter*, kServices * kValidations> validations_;
  std::array<prometheus::Histogram*, kServices> validation_durations_;
  std::array<prometheus::Counter*, kFailOvers> scalar_counters_;  // those always exposed
  prometheus::Family<prometheus::Counter>& backend_exchange_family_;
  prometheus::Family<prometheus::Histogram>& backend_duration_family_;
  // Set for the backends exposed: the primary always, the fallback once enabled.
  std::array<prometheus::Counter*, kBackends * kBackendOutcomes> backend_exchanges_{};
  std::array<prometheus::Histogram*, kBackends> backend_durations_{};
  prometheus::Counter* fail_overs_ = nullptr;
  std::array<prometheus::Family<prometheus::Gauge>*, kGauges> gauge_families_{};
  std::vector<Watched> watched_;  // guarded by scrape_mu_
  std::array<prometheus::Counter*, kRefusals> admission_refused_{};  // set once enabled
  prometheus::Histogram* admission_wait_ = nullptr;                    // likewise

  CounterShards request_counts_;  // by handler and status
  HistogramShards request_times_;  // by handler
  CounterShards validation_counts_;  // by service and outcome
  HistogramShards validation_times_;  // by service
  CounterShards scalars_;
  CounterShards backend_counts_;  // by backend and outcome
  HistogramShards backend_times_;  // by backend
  CounterShards admission_refusals_;  // by reason
  HistogramShards admission_waits_;  // one
};

}  // namespace scopegate::metrics

#endif  // SCOPEGATE_METRICS_METRICS_H_
