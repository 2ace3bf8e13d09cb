#include "src/frame/flags.h"

#include <array>

#include "src/frame/quote.h"

namespace scopegate {
namespace {

// The log level's row has no member pointer to read a default through, so its default text is kept
// here.
constexpr std::string_view kDefaultLogLevel = "info";

const std::array<Flag, kFlagCount> kFlags{{
    {FlagId::kHelp, "help", "Show context-sensitive help (also try --help-long and --help-man).",
     FlagKind::kSwitch, false},
    {FlagId::kHelpLong, "help-long", "Generate long help.", FlagKind::kSwitch, true},
    {FlagId::kHelpMan, "help-man", "Generate a man page.", FlagKind::kSwitch, true},
    {FlagId::kCompletionBash, "completion-bash", "Output possible completions for the given args.",
     FlagKind::kSwitch, true},
    {FlagId::kCompletionScriptBash, "completion-script-bash", "Generate completion script for bash.",
     FlagKind::kSwitch, true},
    {FlagId::kCompletionScriptZsh, "completion-script-zsh", "Generate completion script for ZSH.",
     FlagKind::kSwitch, true},
    {FlagId::kListenAddress, "listen-address", "Address to listen on.", FlagKind::kText, false,
     &Config::ListenAddress},
    {FlagId::kKeystoneAddress, "keystone-address", "Keystone address", FlagKind::kText, false,
     &Config::KeystoneAddress},
    {FlagId::kKeystoneAuthUrl, "keystone-auth-url", "Keystone authentication URL",
     FlagKind::kText, false, &Config::KeystoneAuthUrl},
    {FlagId::kBackendAuthUrl, "backend-auth-url", "Backend authentication URL", FlagKind::kText,
     false, &Config::BackendAuthUrl},
    {FlagId::kPrometheusAddress, "prometheus-address", "Prometheus address", FlagKind::kText,
     false, &Config::PrometheusAddress},
    {FlagId::kCacheMaxSize, "cache-max-size", "The maximum size of tokens cache",
     FlagKind::kInteger, false, nullptr, &Config::CacheMaxSize},
    {FlagId::kCacheItemTTL, "cache-item-ttl", "Default cache TTL", FlagKind::kInteger, false,
     nullptr, &Config::CacheItemTTL},
    {FlagId::kLogLevel, "log-level",
     "Only log messages with the given severity or above. One of: [debug, info, warn, error]",
     FlagKind::kLogLevel, false},
    {FlagId::kEnableFeature, "enable-feature",
     "Comma-separated list of extensions to enable.", FlagKind::kFeatures, true},
    {FlagId::kInternalListenAddress, "internal-listen-address",
     "Address of the listener for metrics and health checks; empty for none.", FlagKind::kText,
     true, &Config::InternalListenAddress},
    {FlagId::kMaxConcurrentQueries, "max-concurrent-queries",
     "Requests in flight to Prometheus in all (project-fairness).", FlagKind::kCount, true,
     nullptr, &Config::MaxConcurrentQueries},
    {FlagId::kProjectMaxConcurrentQueries, "project-max-concurrent-queries",
     "Requests in flight to Prometheus per project (project-fairness).", FlagKind::kCount, true,
     nullptr, &Config::ProjectMaxConcurrentQueries},
    {FlagId::kProjectMaxQueuedQueries, "project-max-queued-queries",
     "Requests waiting per project (project-fairness).", FlagKind::kCount, true, nullptr,
     &Config::ProjectMaxQueuedQueries},
    {FlagId::kQueryQueueTimeout, "query-queue-timeout",
     "The longest a request waits, in seconds (project-fairness).", FlagKind::kCount, true,
     nullptr, &Config::QueryQueueTimeout},
    {FlagId::kPrometheusUrl, "prometheus-url",
     "URL of Prometheus or a compatible engine, with an optional path prefix; replaces "
     "--prometheus-address.",
     FlagKind::kText, true, &Config::PrometheusUrl},
    {FlagId::kPrometheusHeader, "prometheus-header",
     "A \"Name: value\" header sent with every request to Prometheus; repeatable.",
     FlagKind::kTextList, true, nullptr, nullptr, &Config::PrometheusHeaders},
    {FlagId::kPrometheusFallbackUrl, "prometheus-fallback-url",
     "URL of a replica with the same data, asked when Prometheus fails.", FlagKind::kText, true,
     &Config::PrometheusFallbackUrl},
    {FlagId::kPrometheusAnswerTimeout, "prometheus-answer-timeout",
     "The longest wait for an answer of Prometheus, in seconds; 0 for none.", FlagKind::kCount,
     true, nullptr, &Config::PrometheusAnswerTimeout},
}};

constexpr ExclusiveFlags kExclusions[] = {
    {FlagId::kPrometheusAddress, FlagId::kPrometheusUrl},
};

}  // namespace

std::span<const Flag> Flags() { return kFlags; }

std::span<const ExclusiveFlags> Exclusions() { return kExclusions; }

// Compares the bare name, case included: "help" is found, while "--help" and "no-help" give
// nullptr. The pointer leads into the static table, so it is never to be freed.
const Flag* FindFlag(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string DefaultText(const Flag& flag) {
  static const Config defaults = DefaultConfig();
  switch (flag.kind) {
    case FlagKind::kSwitch:
    case FlagKind::kFeatures:
    case FlagKind::kTextList: return "";
    case FlagKind::kText: return defaults.*flag.text;
    case FlagKind::kInteger:
    case FlagKind::kCount: return std::to_string(defaults.*flag.integer);
    case FlagKind::kLogLevel: return std::string(kDefaultLogLevel);
  }
  return "";
}

std::string FlagSynopsis(const Flag& flag) {
  std::string out = "--" + std::string(flag.name);
  switch (flag.kind) {
    case FlagKind::kSwitch: break;
    case FlagKind::kText:
    case FlagKind::kFeatures:
    case FlagKind::kTextList: out += "=" + Quote(DefaultText(flag)); break;
    case FlagKind::kInteger:
    case FlagKind::kCount:
    case FlagKind::kLogLevel: out += "=" + DefaultText(flag); break;
  }
  return out;
}

}  // namespace scopegate
