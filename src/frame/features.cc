/*
 * Turns a comma-separated list of names into set flags: the list is cut at its commas, and each
 * piece is looked up in a table that pairs a name with a pointer to the bool it sets.
 */
#include "src/frame/features.h"

#include <array>

namespace scopegate {
namespace {

struct FeatureName {
  std::string_view name;
  bool Features::*flag;
};

constexpr std::array kFeatureNames{
    FeatureName{"extended-promql", &Features::ExtendedPromql},
    FeatureName{"metadata-api", &Features::MetadataApi},
    FeatureName{"graceful-shutdown", &Features::GracefulShutdown},
    FeatureName{"project-fairness", &Features::ProjectFairness},
    FeatureName{"compression-passthrough", &Features::CompressionPassthrough},
    FeatureName{"rules-api", &Features::RulesApi},
    FeatureName{"federate", &Features::Federate},
};

// nullopt means success, also for an empty name, so a doubled or trailing comma does no harm.
std::optional<std::string> EnableOne(std::string_view name, Features& features) {
  if (name.empty()) return std::nullopt;
  for (const FeatureName& f : kFeatureNames) {
    if (f.name == name) {
      features.*f.flag = true;
      return std::nullopt;
    }
  }
  return "unknown feature: " + std::string(name);
}

}  // namespace

std::optional<std::string> EnableFeatures(std::string_view list, Features& features) {
  for (;;) {
    const size_t comma = list.find(',');
    // Without a comma left, `comma` is npos and substr takes the whole rest.
    if (auto failure = EnableOne(list.substr(0, comma), features)) return failure;
    if (comma == std::string_view::npos) return std::nullopt;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace scopegate
