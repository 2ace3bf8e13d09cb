#include "src/metrics/metrics.h"

#include <sstream>
#include <utility>

#include <prometheus/text_serializer.h>

#include "src/common/version.h"

namespace scopegate::metrics {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// The label "handler" of every route the gateway serves; anything else is "other".
constexpr std::string_view kOther = "other";
// kOther has to stay last: HandlerIndex returns the last index for a path it does not find.
constexpr std::string_view kHandlers[] = {
    "/api/v1/query",   "/api/v1/query_range",        "/api/v1/series",
    "/api/v1/labels",  "/api/v1/label/:name/values", "/api/v1/query_exemplars",
    "/api/v1/status/buildinfo", "/api/v1/metadata", "/api/v1/rules",
    "/api/v1/alerts",  "/federate",                  kOther,
};
constexpr std::size_t kHandlerCount = std::size(kHandlers);

// Status codes 100 to 599 each have a slot; any other code is counted as "other".
constexpr unsigned kFirstCode = 100;
// 500 slots for the codes 100 to 599 and one more, index 500, for the rest.
constexpr std::size_t kCodes = 501;

constexpr const char* kServiceNames[] = {"keystone", "session"};
constexpr const char* kValidationNames[] = {"granted", "refused", "failed"};
constexpr const char* kBackendNames[] = {"primary", "fallback"};
constexpr const char* kBackendOutcomeNames[] = {"answered", "failed", "canceled"};

// Wide enough for a cache hit answered from Scopegate's own memory (under a millisecond)
// and for a range query that Prometheus works on for a minute.
const std::vector<double> kDurationBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,    1,     2.5,  5,     10,   30, 60};

// Gives the row of a path in kHandlers. Paths that carry a label name are first folded into one
// pattern, so that clients cannot create a series per name: "/api/v1/label/job/values" is counted
// as "/api/v1/label/:name/values".
std::size_t HandlerIndex(std::string_view path) {
  constexpr std::string_view kLabelPrefix = "/api/v1/label/", kValuesSuffix = "/values";
  // The length must exceed 14 + 7 = 21, which demands a name of at least one character. It also
  // keeps prefix and suffix from sharing a slash: "/api/v1/label/values" has 20 characters and
  // ends up under "other".
  if (path.size() > kLabelPrefix.size() + kValuesSuffix.size() &&
      path.substr(0, kLabelPrefix.size()) == kLabelPrefix &&
      path.substr(path.size() - kValuesSuffix.size()) == kValuesSuffix) {
    path = "/api/v1/label/:name/values";
  }
  // The last entry is left out of the search, since it is the fallback.
  for (std::size_t i = 0; i + 1 < kHandlerCount; ++i) {
    if (kHandlers[i] == path) return i;
  }
  return kHandlerCount - 1;
}

// Maps 200 to 100 and 599 to 499; 99 and 600 both give 500, the slot for other codes. The lower
// bound is tested before the subtraction, which would wrap round for an unsigned status below 100.
std::size_t CodeIndex(unsigned status) {
  return status >= kFirstCode && status < kFirstCode + kCodes - 1 ? status - kFirstCode
                                                                  : kCodes - 1;
}

// The inverse of CodeIndex, used for the label "code": 100 becomes "200" and 500 becomes "other".
std::string CodeText(std::size_t index) {
  return index == kCodes - 1 ? std::string(kOther) : std::to_string(kFirstCode + index);
}

struct GaugeInfo {
  const char* name;
  const char* help;
};
// Indexed by Gauge, in the order of its enumerators.
constexpr GaugeInfo kGaugeInfo[] = {
    {"scopegate_token_cache_entries", "Credentials the token cache holds a decision for."},
    {"scopegate_client_connections_open", "Client connections open on the main listener."},
    {"scopegate_backend_connections_open",
     "Connections to Prometheus that are open, in use or idle."},
    {"scopegate_backend_connections_idle", "Connections to Prometheus kept idle for reuse."},
    {"scopegate_admission_waiting_requests", "Requests waiting in their project's queue."},
    {"scopegate_admission_in_flight_requests", "Admitted requests in flight to Prometheus."},
    {"scopegate_admission_waiting_projects", "Projects with requests waiting."},
};

constexpr const char* kRefusalNames[] = {"queue_full", "queue_timeout"};

}  // namespace

std::string_view BackendName(Backend backend) {
  return kBackendNames[static_cast<std::size_t>(backend)];
}

Metrics::Metrics()
    : requests_(BuildCounter()
                    .Name("scopegate_http_requests_total")
                    .Help("Requests answered on the routes of the main listener, by handler and "
                          "status code.")
                    .Register(registry_)),
      request_durations_(BuildHistogram()
                             .Name("scopegate_http_request_duration_seconds")
                             .Help("Time from a routed request's arrival to its answer, by "
                                   "handler.")
                             .Register(registry_)),
      request_counts_(kHandlerCount * kCodes),
      request_times_(kHandlerCount, kDurationBounds),
      validation_counts_(kServices * kValidations),
      validation_times_(kServices, kDurationBounds),
      backend_exchange_family_(BuildCounter()
                                   .Name("scopegate_backend_requests_total")
                                   .Help("Exchanges with Prometheus, by backend and outcome.")
                                   .Register(registry_)),
      backend_duration_family_(BuildHistogram()
                                   .Name("scopegate_backend_request_duration_seconds")
                                   .Help("Time from sending a query to Prometheus to having "
                                         "its whole answer, by backend.")
                                   .Register(registry_)),
      scalars_(kScalars),
      backend_counts_(kBackends * kBackendOutcomes),
      backend_times_(kBackends, kDurationBounds),
      admission_refusals_(kRefusals),
      admission_waits_(1, kDurationBounds) {
  auto& validations = BuildCounter()
                          .Name("scopegate_identity_validations_total")
                          .Help("Credentials validated by an identity service, by service and "
                                "outcome.")
                          .Register(registry_);
  auto& validation_durations = BuildHistogram()
                                   .Name("scopegate_identity_validation_duration_seconds")
                                   .Help("Time an identity service took to validate a "
                                         "credential, by service.")
                                   .Register(registry_);
  for (std::size_t s = 0; s < kServices; ++s) {
    for (std::size_t o = 0; o < kValidations; ++o) {
      validations_[s * kValidations + o] =
          &validations.Add({{"service", kServiceNames[s]}, {"outcome", kValidationNames[o]}});
    }
    validation_durations_[s] =
        &validation_durations.Add({{"service", kServiceNames[s]}}, kDurationBounds);
  }

  struct ScalarInfo {
    const char* name;
    const char* help;
  };
  constexpr ScalarInfo kScalarInfo[kFailOvers] = {
      {"scopegate_token_cache_hits_total", "Credentials found in the token cache, unexpired."},
      {"scopegate_token_cache_misses_total",
       "Credentials not found in the token cache, or found expired."},
      {"scopegate_token_cache_expirations_total",
       "Expired token cache entries removed before validating their credential again."},
      {"scopegate_token_cache_evictions_total",
       "Token cache entries evicted, least recently used first, to stay within its size."},
      {"scopegate_identity_collapsed_requests_total",
       "Requests that waited for another request's validation of the same credential."},
  };
  for (std::size_t i = 0; i < kFailOvers; ++i) {
    scalar_counters_[i] = &BuildCounter()
                               .Name(kScalarInfo[i].name)
                               .Help(kScalarInfo[i].help)
                               .Register(registry_)
                               .Add({});
  }

  AddBackend(static_cast<std::size_t>(Backend::kPrimary));

  // The admission's gauges are registered when watched: without the feature, they are absent.
  for (std::size_t g = 0; g < static_cast<std::size_t>(Gauge::kAdmissionWaiting); ++g) {
    GaugeFamily(g);
  }
  BuildGauge()
      .Name("scopegate_build_info")
      .Help("A metric with a constant '1' value labelled by the version Scopegate was built from.")
      .Register(registry_)
      .Add({{"version", Version()}})
      .Set(1);
}

// The slot is row times 501 plus the code's index: "/api/v1/series" (row 2) with status 404 gives
// 2 * 501 + 304 = 1306. Count and duration are separate additions, so a scrape that falls between
// them shows the duration one scrape later.
void Metrics::Request(std::string_view path, unsigned status, Duration d) {
  const std::size_t handler = HandlerIndex(path);
  request_counts_.Add(handler * kCodes + CodeIndex(status));
  request_times_.Observe(handler, d);
}

// A refused session validation goes to slot 1 * 3 + 1 = 4, the index at which the constructor put
// the matching counter in validations_.
void Metrics::IdentityValidation(Service service, Validation outcome, Duration d) {
  const auto s = static_cast<std::size_t>(service);
  validation_counts_.Add(s * kValidations + static_cast<std::size_t>(outcome));
  validation_times_.Observe(s, d);
}

void Metrics::AddBackend(std::size_t b) {
  for (std::size_t o = 0; o < kBackendOutcomes; ++o) {
    backend_exchanges_[b * kBackendOutcomes + o] = &backend_exchange_family_.Add(
        {{"backend", kBackendNames[b]}, {"outcome", kBackendOutcomeNames[o]}});
  }
  backend_durations_[b] =
      &backend_duration_family_.Add({{"backend", kBackendNames[b]}}, kDurationBounds);
}

void Metrics::BackendExchange(Backend backend, BackendOutcome outcome, Duration d) {
  const auto b = static_cast<std::size_t>(backend);
  backend_counts_.Add(b * kBackendOutcomes + static_cast<std::size_t>(outcome));
  backend_times_.Observe(b, d);
}

void Metrics::EnableFallback() {
  std::lock_guard lock(scrape_mu_);
  AddBackend(static_cast<std::size_t>(Backend::kFallback));
  fail_overs_ = &BuildCounter()
                     .Name("scopegate_backend_failovers_total")
                     .Help("Requests sent to the other backend after the first failed.")
                     .Register(registry_)
                     .Add({});
}

void Metrics::EnableAdmission() {
  std::lock_guard lock(scrape_mu_);
  auto& refused = BuildCounter()
                      .Name("scopegate_admission_refused_total")
                      .Help("Requests refused by admission without asking Prometheus, by reason.")
                      .Register(registry_);
  for (std::size_t r = 0; r < kRefusals; ++r) {
    admission_refused_[r] = &refused.Add({{"reason", kRefusalNames[r]}});
  }
  // DrainShards takes a non-null admission_wait_ as the sign that admission is enabled and then
  // uses admission_refused_ as well; both are set under one hold of the lock, so a scrape sees
  // neither or both.
  admission_wait_ = &BuildHistogram()
                         .Name("scopegate_admission_wait_seconds")
                         .Help("Time admitted requests waited in their project's queue.")
                         .Register(registry_)
                         .Add({}, kDurationBounds);
}

prometheus::Family<prometheus::Gauge>& Metrics::GaugeFamily(std::size_t g) {
  if (gauge_families_[g] == nullptr) {
    gauge_families_[g] =
        &BuildGauge().Name(kGaugeInfo[g].name).Help(kGaugeInfo[g].help).Register(registry_);
  }
  return *gauge_families_[g];
}

void Metrics::Watch(Gauge gauge, std::function<double()> read) {
  WatchLabelled(gauge, {}, std::move(read));
}

void Metrics::Watch(Gauge gauge, Backend backend, std::function<double()> read) {
  WatchLabelled(gauge, {{"backend", std::string(BackendName(backend))}}, std::move(read));
}

void Metrics::WatchLabelled(Gauge gauge, const prometheus::Labels& labels,
                            std::function<double()> read) {
  std::lock_guard lock(scrape_mu_);
  watched_.push_back(
      {&GaugeFamily(static_cast<std::size_t>(gauge)).Add(labels), std::move(read)});
}

void Metrics::DrainShards() {
  for (std::size_t h = 0; h < kHandlerCount; ++h) {
    for (std::size_t c = 0; c < kCodes; ++c) {
      if (std::uint64_t n = request_counts_.Drain(h * kCodes + c)) {
        requests_.Add({{"handler", std::string(kHandlers[h])}, {"code", CodeText(c)}})
            .Increment(static_cast<double>(n));
      }
    }
    HistogramShards::Drained d = request_times_.Drain(h);
    double observed = 0;
    for (double b : d.buckets) observed += b;
    if (observed > 0) {
      request_durations_.Add({{"handler", std::string(kHandlers[h])}}, kDurationBounds)
          .ObserveMultiple(d.buckets, d.sum_seconds);
    }
  }
  for (std::size_t i = 0; i < validations_.size(); ++i) {
    validations_[i]->Increment(static_cast<double>(validation_counts_.Drain(i)));
  }
  for (std::size_t s = 0; s < kServices; ++s) {
    HistogramShards::Drained d = validation_times_.Drain(s);
    validation_durations_[s]->ObserveMultiple(d.buckets, d.sum_seconds);
  }
  for (std::size_t i = 0; i < kFailOvers; ++i) {
    scalar_counters_[i]->Increment(static_cast<double>(scalars_.Drain(i)));
  }
  if (fail_overs_ != nullptr) fail_overs_->Increment(static_cast<double>(scalars_.Drain(kFailOvers)));
  for (std::size_t b = 0; b < kBackends; ++b) {
    if (backend_durations_[b] == nullptr) continue;
    for (std::size_t o = 0; o < kBackendOutcomes; ++o) {
      const std::size_t i = b * kBackendOutcomes + o;
      backend_exchanges_[i]->Increment(static_cast<double>(backend_counts_.Drain(i)));
    }
    HistogramShards::Drained d = backend_times_.Drain(b);
    backend_durations_[b]->ObserveMultiple(d.buckets, d.sum_seconds);
  }
  if (admission_wait_ != nullptr) {
    for (std::size_t r = 0; r < kRefusals; ++r) {
      admission_refused_[r]->Increment(static_cast<double>(admission_refusals_.Drain(r)));
    }
    HistogramShards::Drained waits = admission_waits_.Drain(0);
    admission_wait_->ObserveMultiple(waits.buckets, waits.sum_seconds);
  }
  for (Watched& w : watched_) w.gauge->Set(w.read());
}

std::vector<prometheus::MetricFamily> Metrics::Collect() {
  std::lock_guard lock(scrape_mu_);
  DrainShards();
  return registry_.Collect();
}

// Collect has released the lock when it returns, so the text is written from a snapshot and does
// not hold up another scrape.
std::string Metrics::Exposition() {
  std::vector<prometheus::MetricFamily> families = Collect();
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace scopegate::metrics
