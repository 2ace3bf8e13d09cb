/*
 * Filters records by level, formats each into one line and writes it to a file descriptor. The
 * public methods check the level and pass the caller's source location on to Write, which builds
 * the line in a per-thread buffer without the lock and takes the lock only for output.
 */
#include "src/frame/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <string>

#include "src/frame/logfmt.h"

namespace scopegate {
namespace {

// Buffers that grew past this for one large record are released afterwards rather than
// kept for the life of the thread.
constexpr size_t kKeptBufferCapacity = 64 * 1024;

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void Logger::Debug(std::string_view key, std::string_view text, std::source_location loc) {
  if (level_.Allows(Level::kDebug)) Write(Level::kDebug, key, text, false, loc);
}

void Logger::Info(std::string_view key, std::string_view text, std::source_location loc) {
  if (level_.Allows(Level::kInfo)) Write(Level::kInfo, key, text, false, loc);
}

void Logger::Warn(std::string_view key, std::string_view text, std::source_location loc) {
  if (level_.Allows(Level::kWarn)) Write(Level::kWarn, key, text, false, loc);
}

void Logger::Error(std::string_view key, std::string_view text, std::source_location loc) {
  if (level_.Allows(Level::kError)) Write(Level::kError, key, text, false, loc);
}

void Logger::InfoBytes(std::string_view key, std::string_view bytes, std::source_location loc) {
  if (level_.Allows(Level::kInfo)) Write(Level::kInfo, key, bytes, true, loc);
}

// The key is appended as it is, without quoting or escaping, so callers must pass one that is
// valid in logfmt.
void Logger::Write(Level level, std::string_view key, std::string_view value, bool bytes,
                   const std::source_location& loc) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);

  // Clearing keeps the capacity, so later records on this thread can reuse the memory.
  thread_local std::string line;
  line.clear();
  line += "level=";
  line += LevelName(level);
  line += " ts=";
  logfmt::AppendTimestamp(line, now);
  line += " caller=";
  line += BaseName(loc.file_name());
  line += ':';
  char digits[16];
  // A 32-bit line number has at most ten digits, so it fits, and `ptr` marks the end of what was
  // written.
  line.append(digits, std::to_chars(digits, digits + sizeof digits, loc.line()).ptr);
  line += ' ';
  line += key;
  line += '=';
  if (bytes) {
    logfmt::AppendBytes(line, value);
  } else {
    logfmt::AppendText(line, value);
  }
  line += '\n';

  {
    std::lock_guard<std::mutex> lock(write_mu_);
    // One write in practice; a short write (a full pipe, a signal) is continued under the
    // lock so that the line still reaches the output whole.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      // Any other error, or a write of nothing, gives up the rest of the record instead of looping
      // under the lock.
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // The swap hands the memory to a temporary that frees it at once; clear() would keep it.
  if (line.capacity() > kKeptBufferCapacity) std::string().swap(line);
}

std::unique_ptr<Logger> NewLogger(const Config& cfg) { return NewLogger(cfg, STDERR_FILENO); }

std::unique_ptr<Logger> NewLogger(const Config& cfg, int fd) {
  // The constructor is private and open to this friend, so std::make_unique could not call it.
  return std::unique_ptr<Logger>(new Logger(cfg.LogLevel, fd));
}

}  // namespace scopegate
