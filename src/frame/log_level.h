// LogLevel: the accepted log-level text and the set of record levels it lets through.
//
//   text     levels that pass
//   debug    debug, info, warn, error
//   info     info, warn, error
//   warn     warn, error
//   error    error
//
// A LogLevel that was never set lets nothing through; the command line always sets one
// before the root logger is built.
//
// Thread safety: a plain value. Concurrent const use is safe; Set needs exclusive access.
#ifndef SCOPEGATE_FRAME_LOG_LEVEL_H_
#define SCOPEGATE_FRAME_LOG_LEVEL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scopegate {

// The severity of one log record.
enum class Level { kDebug, kInfo, kWarn, kError };

// The name a record carries for its level: "debug", "info", "warn" or "error".
std::string_view LevelName(Level level);

class LogLevel {
 public:
  // Accepts exactly "debug", "info", "warn" or "error" (byte for byte, no trimming, no
  // case folding). Returns nullopt on success, otherwise the failure message
  // "unrecognized log level: <text>" and leaves the value unchanged.
  std::optional<std::string> Set(std::string_view text);

  // The accepted text; empty until Set succeeds.
  const std::string& String() const { return text_; }

  // Whether a record of `level` passes the filter.
  bool Allows(Level level) const { return (allowed_ >> static_cast<int>(level)) & 1; }

 private:
  std::string text_;
  uint8_t allowed_ = 0;  // bit i set: Level i passes
};

}  // namespace scopegate

#endif  // SCOPEGATE_FRAME_LOG_LEVEL_H_
