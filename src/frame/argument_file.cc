/*
 * Reads an argument file in chunks of up to 16 KiB and cuts them into arguments as they arrive.
 * ReadArgumentFile charges each chunk to the caller's byte budget, then hands it to a
 * LineSplitter, which carries an unfinished line over to the next chunk. Finish has to follow the
 * last chunk, or a last line without a line end would be lost. The line budget is charged once, on
 * success.
 */
#include "src/frame/argument_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/frame/quote.h"

namespace scopegate {
namespace {

// The system's reason in lower case, as in "open f: no such file or directory".
std::string SystemReason(const char* operation, std::string_view path, int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return std::string(operation) + " " + std::string(path) + ": " + reason;
}

Failure OpenFailure(std::string_view path, const std::string& reason) {
  return Failure{"failed to open arguments file " + Quote(path) + ": " + reason};
}

Failure ReadFailure(std::string_view path, const std::string& reason) {
  return Failure{"failed to read arguments from " + Quote(path) + ": " + reason};
}

Failure OverBudget(std::string_view path) {
  return ReadFailure(path, "argument files hold more than " +
                               std::to_string(kMaxArgumentFileBytes) + " bytes or " +
                               std::to_string(kMaxArgumentFileLines) + " lines in all");
}

// Closes the descriptor on every return path; copying is deleted because two owners would close it
// twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Splits the bytes of a file into arguments as they arrive.
class LineSplitter {
 public:
  // Takes the next chunk; false when a line grows too long.
  bool Add(std::string_view chunk) {
    // With "a\nb", "a" is emitted and "b" stays in partial_ until a later chunk or Finish
    // completes it.
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (partial_.size() + nl > kMaxArgumentLine) return false;
      partial_.append(chunk.substr(0, nl));
      Emit();
    }
    if (partial_.size() + chunk.size() > kMaxArgumentLine) return false;
    partial_.append(chunk);
    has_partial_ = has_partial_ || !chunk.empty();
    return true;
  }

  // Ends the input: a last line without line end still counts.
  void Finish() {
    if (has_partial_) Emit();
  }

  std::vector<std::string>& lines() { return lines_; }

 private:
  void Emit() {
    // The CR goes before the tests below, so a line holding only CR LF becomes an empty argument.
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    if (partial_.empty() || partial_[0] != '#') lines_.push_back(partial_);
    partial_.clear();
    has_partial_ = false;
  }

  std::string partial_;
  bool has_partial_ = false;
  std::vector<std::string> lines_;
};

}  // namespace

Result<std::vector<std::string>> ReadArgumentFile(std::string_view path,
                                                  ArgumentFileBudget& budget) {
  // open takes a C string and would stop at the NUL, opening a different, shorter path.
  if (path.find('\0') != std::string_view::npos) {
    return OpenFailure(path, SystemReason("open", path, EINVAL));
  }
  const std::string name(path);
  Fd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return OpenFailure(path, SystemReason("open", path, errno));

  LineSplitter splitter;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadFailure(path, SystemReason("read", path, errno));
    if (n == 0) break;
    // Compared before subtracting, since the unsigned budget would otherwise wrap round to a huge
    // value.
    if (static_cast<size_t>(n) > budget.bytes) {
      return OverBudget(path);
    }
    budget.bytes -= static_cast<size_t>(n);
    if (!splitter.Add(std::string_view(buf, static_cast<size_t>(n)))) {
      return ReadFailure(path, "bufio.Scanner: token too long");
    }
    // Checked after every chunk so that a file of very short lines stops early; skipped comment
    // lines don't count.
    if (splitter.lines().size() > budget.lines) {
      return OverBudget(path);
    }
  }
  splitter.Finish();
  if (splitter.lines().size() > budget.lines) {
    return OverBudget(path);
  }
  budget.lines -= splitter.lines().size();
  // lines() returns an lvalue reference, so without the move the whole vector would be copied.
  return std::move(splitter.lines());
}

}  // namespace scopegate
