// Features: the opt-in extensions of Scopegate, switched on by name with the hidden
// "--enable-feature" flag (a comma-separated list, as Prometheus's flag of that name). With
// none enabled, Scopegate behaves exactly as it does without the flag.
//
// Thread safety: a Features value is filled at start-up and read-only afterwards.
#ifndef SCOPEGATE_FRAME_FEATURES_H_
#define SCOPEGATE_FRAME_FEATURES_H_

#include <optional>
#include <string>
#include <string_view>

namespace scopegate {

struct Features {
  bool ExtendedPromql = false;    // "extended-promql": the PromQL of Prometheus 2.42
  bool MetadataApi = false;       // "metadata-api": confined series, labels and label values
  bool GracefulShutdown = false;  // "graceful-shutdown": SIGTERM and SIGINT drain, then exit 0
  bool ProjectFairness = false;   // "project-fairness": per-project admission to Prometheus
  bool CompressionPassthrough = false;  // "compression-passthrough": gzip relayed as it came
  bool RulesApi = false;          // "rules-api": the project's rules and alerts
  bool Federate = false;          // "federate": confined federation
};

// Enables every feature named in `list` (names separated by commas; empty names are
// skipped). Requires nothing; on an unknown name returns "unknown feature: <name>" and leaves
// the features named before it enabled.
std::optional<std::string> EnableFeatures(std::string_view list, Features& features);

}  // namespace scopegate

#endif  // SCOPEGATE_FRAME_FEATURES_H_
