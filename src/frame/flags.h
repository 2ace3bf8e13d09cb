// The command-line flags of Scopegate, in declaration order: six built-in switches, one
// setting flag for each specified Config field, then the hidden flags of the extensions.
// Usage text, man page, completion and the reader all work from this one table.
//
// Thread safety: immutable data.
#ifndef SCOPEGATE_FRAME_FLAGS_H_
#define SCOPEGATE_FRAME_FLAGS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/frame/config.h"

namespace scopegate {

enum class FlagId {
  kHelp,
  kHelpLong,
  kHelpMan,
  kCompletionBash,
  kCompletionScriptBash,
  kCompletionScriptZsh,
  kListenAddress,
  kKeystoneAddress,
  kKeystoneAuthUrl,
  kBackendAuthUrl,
  kPrometheusAddress,
  kCacheMaxSize,
  kCacheItemTTL,
  kLogLevel,
  kEnableFeature,
  kInternalListenAddress,
  kMaxConcurrentQueries,
  kProjectMaxConcurrentQueries,
  kProjectMaxQueuedQueries,
  kQueryQueueTimeout,
  kPrometheusUrl,
  kPrometheusHeader,
  kPrometheusFallbackUrl,
  kPrometheusAnswerTimeout,
};

enum class FlagKind {
  kSwitch,    // no value; set by presence, cleared by "--no-" before the name
  kText,      // sets a text field
  kInteger,   // sets an integer field from a number literal
  kCount,     // as kInteger, and the value must not be negative
  kLogLevel,  // sets the LogLevel field
  kFeatures,  // enables the Features named in a comma-separated list
  kTextList,  // appends to a list of texts; the one kind of flag that may be repeated
};

struct Flag {
  FlagId id;
  std::string_view name;
  std::string_view help;
  FlagKind kind;
  bool hidden;                         // left out of usage text, man page and completion
  std::string Config::*text = nullptr;  // the field of a kText flag
  int64_t Config::*integer = nullptr;   // the field of a kInteger or kCount flag
  std::vector<std::string> Config::*texts = nullptr;  // the field of a kTextList flag
};

inline constexpr size_t kFlagCount = 24;

// Pairs of flags of which at most one may be given.
struct ExclusiveFlags {
  FlagId first, second;
};
std::span<const ExclusiveFlags> Exclusions();

// Every flag, in declaration order.
std::span<const Flag> Flags();

// The flag with exactly this name, or nullptr.
const Flag* FindFlag(std::string_view name);

// The text a value flag is given when it is absent: the DefaultConfig value of its field,
// and "info" for the log level. Empty for a switch.
std::string DefaultText(const Flag& flag);

// The left column of a flag's usage entry: "--name", and for a value flag "=" and its
// default, quoted for a text flag ("--listen-address=\"0.0.0.0:3101\"") and bare otherwise.
std::string FlagSynopsis(const Flag& flag);

}  // namespace scopegate

#endif  // SCOPEGATE_FRAME_FLAGS_H_
