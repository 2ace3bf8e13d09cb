// Logger: the root logger. A record is a level plus one key and one value, written to its
// output as one logfmt line:
//
//   level=info ts=2024-05-01T12:00:00.1234Z caller=file.cc:42 msg="Validate token"
//
// "ts" is the time of the logging call in UTC, "caller" the base name of the source file
// holding the call and its line. Records below the configured LogLevel are dropped before
// any formatting. A record that cannot be written is lost silently.
//
// Thread safety: safe for concurrent use. Each thread formats its record in a buffer of its
// own and hands the whole line to the output in one write under a lock, so lines from
// concurrent threads never interleave (they may appear slightly out of timestamp order).
#ifndef SCOPEGATE_FRAME_LOGGER_H_
#define SCOPEGATE_FRAME_LOGGER_H_

#include <memory>
#include <mutex>
#include <source_location>
#include <string_view>

#include "src/frame/config.h"
#include "src/frame/log_level.h"

namespace scopegate {

class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Write one record at the named level with the pair key=text. Text values follow the
  // logfmt quoting rules, and the text null is written quoted ("null").
  void Debug(std::string_view key, std::string_view text,
             std::source_location loc = std::source_location::current());
  void Info(std::string_view key, std::string_view text,
            std::source_location loc = std::source_location::current());
  void Warn(std::string_view key, std::string_view text,
            std::source_location loc = std::source_location::current());
  void Error(std::string_view key, std::string_view text,
             std::source_location loc = std::source_location::current());

  // Whether records of `level` are written: a caller may then skip building a costly text.
  bool Writes(Level level) const { return level_.Allows(level); }

  // Write one info record whose value is a byte string (such as an answer body): the same
  // quoting rules, but the bytes null are written bare.
  void InfoBytes(std::string_view key, std::string_view bytes,
                 std::source_location loc = std::source_location::current());

 private:
  friend std::unique_ptr<Logger> NewLogger(const Config& cfg, int fd);
  Logger(const LogLevel& level, int fd) : level_(level), fd_(fd) {}

  void Write(Level level, std::string_view key, std::string_view value, bool bytes,
             const std::source_location& loc);

  const LogLevel level_;
  const int fd_;  // not owned
  std::mutex write_mu_;
};

// The root logger: writes to standard error, filtered by cfg.LogLevel. Cannot fail.
std::unique_ptr<Logger> NewLogger(const Config& cfg);

// The same, writing to `fd`, which must stay open as long as the logger lives.
std::unique_ptr<Logger> NewLogger(const Config& cfg, int fd);

}  // namespace scopegate

#endif  // SCOPEGATE_FRAME_LOGGER_H_
