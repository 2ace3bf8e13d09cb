#include "src/frame/command_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>

#include "src/frame/argument_file.h"
#include "src/frame/completion.h"
#include "src/frame/flags.h"
#include "src/frame/parse_float.h"
#include "src/frame/quote.h"
#include "src/frame/usage.h"
#include "src/common/utf8.h"

namespace scopegate {
namespace {

constexpr std::string_view kFailurePrefix = "Error parsing commandline arguments: ";
constexpr int64_t kDefaultWidth = 80;
// Argument files may name argument files, but a chain this deep is taken for a loop.
constexpr int kMaxFileDepth = 16;

// One flag as it was read: which, whether in its "--no-" form, and the value given.
struct Occurrence {
  const Flag* flag;
  bool negated;
  std::string value;
};

struct Reading {
  std::vector<Occurrence> occurrences;
  std::optional<std::string> failure;
};

// What reading one more argument gives: the argument, the end, or a failure message.
struct Next {
  enum class Kind { kArgument, kEnd, kFailure };
  Kind kind;
  std::string text;
};

// The arguments still to be read, with argument files expanded in place as they are met.
class ArgumentQueue {
 public:
  explicit ArgumentQueue(const std::vector<std::string>& args) {
    for (const std::string& a : args) pending_.push_back({a, 0});
  }

  // Takes the next argument. With `expand`, "@path" arguments are replaced by the lines of
  // their files first.
  Next Take(bool expand) {
    while (!pending_.empty()) {
      Pending next = std::move(pending_.front());
      pending_.pop_front();
      if (!expand || !next.text.starts_with('@')) {
        return {Next::Kind::kArgument, std::move(next.text)};
      }
      const std::string_view path = std::string_view(next.text).substr(1);
      if (path.empty()) return {Next::Kind::kFailure, "expected @ file to expand arguments from"};
      if (next.depth >= kMaxFileDepth) {
        return {Next::Kind::kFailure, "failed to read arguments from " + Quote(path) +
                                          ": argument files nested more than " +
                                          std::to_string(kMaxFileDepth) + " deep"};
      }
      Result<std::vector<std::string>> lines = ReadArgumentFile(path, budget_);
      if (!lines.ok()) return {Next::Kind::kFailure, lines.error()};
      for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
        pending_.push_front({std::move(*it), next.depth + 1});
      }
    }
    return {Next::Kind::kEnd, ""};
  }

 private:
  struct Pending {
    std::string text;
    int depth;  // 0 on the command line, n inside an argument file named at depth n - 1
  };
  std::deque<Pending> pending_;
  ArgumentFileBudget budget_;
};

// The flag named by a long argument, allowing "--no-" before a switch.
std::optional<Occurrence> LookUpLong(std::string_view name) {
  if (const Flag* f = FindFlag(name)) return Occurrence{f, false, ""};
  if (name.starts_with("no-")) {
    const Flag* f = FindFlag(name.substr(3));
    if (f != nullptr && f->kind == FlagKind::kSwitch) return Occurrence{f, true, ""};
  }
  return std::nullopt;
}

// The short flag an argument names: "-" and its first character ("-" alone names none).
std::string ShortFlagName(std::string_view arg) {
  if (arg.size() < 2) return "-";
  const utf8::Rune r = utf8::Decode(arg.substr(1));
  return "-" + std::string(r.valid ? arg.substr(1, r.width) : "\xEF\xBF\xBD");
}

// The parse stage: reads arguments until the end or the first failure.
Reading ReadArguments(const std::vector<std::string>& args) {
  Reading reading;
  ArgumentQueue queue(args);
  bool flags_ended = false;
  auto fail = [&reading](std::string message) {
    reading.failure = std::move(message);
    return std::move(reading);
  };
  for (;;) {
    Next next = queue.Take(!flags_ended);
    if (next.kind == Next::Kind::kFailure) return fail(std::move(next.text));
    if (next.kind == Next::Kind::kEnd) return reading;
    const std::string& arg = next.text;

    if (flags_ended) return fail("unexpected " + arg);
    if (arg == "--") {
      flags_ended = true;
      continue;
    }
    if (!arg.starts_with('-')) return fail("unexpected " + arg);
    if (!arg.starts_with("--")) return fail("unknown short flag '" + ShortFlagName(arg) + "'");

    const size_t eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<Occurrence> occurrence = LookUpLong(name);
    if (!occurrence) return fail("unknown long flag '--" + name + "'");

    if (occurrence->flag->kind == FlagKind::kSwitch) {
      reading.occurrences.push_back(std::move(*occurrence));
      // A switch takes no value: an "=" part is read as the next, positional, argument.
      if (eq != std::string::npos) return fail("unexpected " + arg.substr(eq + 1));
      continue;
    }
    if (eq != std::string::npos) {
      occurrence->value = arg.substr(eq + 1);
    } else {
      Next value = queue.Take(true);
      if (value.kind == Next::Kind::kFailure) return fail(std::move(value.text));
      if (value.kind == Next::Kind::kEnd || value.text.starts_with('-')) {
        return fail("expected argument for flag '--" + name + "'");
      }
      occurrence->value = std::move(value.text);
    }
    reading.occurrences.push_back(std::move(*occurrence));
  }
}

// Integer flags take any number literal, truncated toward zero. Beyond the int64 range the
// value saturates; NaN gives 0.
int64_t TruncateToInt64(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The values of the switches, indexed by FlagId; other entries stay unused.
using Switches = std::array<bool, kFlagCount>;

// Applies one value to its flag's field (or switch); returns the failure message, if any.
std::optional<std::string> Apply(const Flag& flag, bool negated, std::string_view value,
                                 Config& cfg, Switches& switches) {
  switch (flag.kind) {
    case FlagKind::kSwitch:
      switches[static_cast<size_t>(flag.id)] = !negated;
      return std::nullopt;
    case FlagKind::kText:
      cfg.*flag.text = std::string(value);
      return std::nullopt;
    case FlagKind::kInteger:
    case FlagKind::kCount: {
      Result<double> number = ParseFloat(value);
      if (!number.ok()) return number.error();
      const int64_t n = TruncateToInt64(*number);
      if (flag.kind == FlagKind::kCount && n < 0) {
        return "flag '" + std::string(flag.name) + "' must not be negative: " + std::string(value);
      }
      cfg.*flag.integer = n;
      return std::nullopt;
    }
    case FlagKind::kLogLevel:
      return cfg.LogLevel.Set(value);
    case FlagKind::kFeatures:
      return EnableFeatures(value, cfg.Features);
    case FlagKind::kTextList:
      if (negated) {
        (cfg.*flag.texts).clear();
      } else {
        (cfg.*flag.texts).emplace_back(value);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// The value stage: defaults for absent flags, then the given values in order, up to the
// first failure.
std::optional<std::string> ApplyValues(const std::vector<Occurrence>& occurrences, Config& cfg,
                                       Switches& switches) {
  std::array<bool, kFlagCount> present{};
  for (const Occurrence& o : occurrences) present[static_cast<size_t>(o.flag->id)] = true;
  for (const Flag& f : Flags()) {
    // Defaults always apply; an absent switch is false, as if given in its "--no-" form.
    if (!present[static_cast<size_t>(f.id)]) Apply(f, true, DefaultText(f), cfg, switches);
  }
  std::array<bool, kFlagCount> applied{};
  for (const Occurrence& o : occurrences) {
    bool& seen = applied[static_cast<size_t>(o.flag->id)];
    if (seen && o.flag->kind != FlagKind::kTextList) {
      return "flag '" + std::string(o.flag->name) + "' cannot be repeated";
    }
    seen = true;
    if (auto failure = Apply(*o.flag, o.negated, o.value, cfg, switches)) return failure;
  }
  for (const ExclusiveFlags& e : Exclusions()) {
    if (present[static_cast<size_t>(e.first)] && present[static_cast<size_t>(e.second)]) {
      const Flag& first = Flags()[static_cast<size_t>(e.first)];
      const Flag& second = Flags()[static_cast<size_t>(e.second)];
      return "flags '" + std::string(first.name) + "' and '" + std::string(second.name) +
             "' cannot be used together";
    }
  }
  return std::nullopt;
}

// The application name: the last element of the program path.
std::string AppName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A decimal integer with an optional sign, within the int64 range.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  size_t first_digit = 0;
  if (s.starts_with('+')) {
    s.remove_prefix(1);
  } else if (s.starts_with('-')) {
    first_digit = 1;  // from_chars reads the minus sign itself
  }
  if (s.size() <= first_digit || s[first_digit] < '0' || s[first_digit] > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t OutputWidth(int fd) {
  if (const char* columns = std::getenv("COLUMNS")) {
    if (std::optional<int64_t> w = ParseDecimal(columns)) return *w;
  }
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0) return ws.ws_col == 0 ? kDefaultWidth : ws.ws_col;
  return kDefaultWidth;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// What an output switch writes to standard output; nullopt for every other flag.
std::optional<std::string> SwitchOutput(FlagId id, const std::string& app, int out_fd) {
  switch (id) {
    case FlagId::kHelpLong: return UsageText(app, OutputWidth(out_fd));
    case FlagId::kHelpMan: return ManPage(app);
    case FlagId::kCompletionScriptBash: return BashCompletionScript(app);
    case FlagId::kCompletionScriptZsh: return ZshCompletionScript(app);
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<int> ReadCommandLine(std::string_view program_path,
                                   const std::vector<std::string>& args, Config& cfg, int out_fd,
                                   int err_fd) {
  const std::string app = AppName(program_path);
  const Reading reading = ReadArguments(args);
  Switches switches{};
  const std::optional<std::string> value_failure =
      ApplyValues(reading.occurrences, cfg, switches);

  if (switches[static_cast<size_t>(FlagId::kCompletionBash)]) {
    WriteAll(out_fd, CompletionCandidates(args));
    return 0;
  }
  for (const Occurrence& o : reading.occurrences) {
    if (std::optional<std::string> output = SwitchOutput(o.flag->id, app, out_fd)) {
      WriteAll(out_fd, *output);
      return 0;
    }
  }
  if (reading.failure) {
    const std::string& m = *reading.failure;
    WriteAll(err_fd, std::string(kFailurePrefix) + m + "\n" + app + ": error: " + m + "\n");
    return 1;
  }
  for (const Occurrence& o : reading.occurrences) {
    if (o.flag->id == FlagId::kHelp) {
      WriteAll(err_fd, UsageText(app, OutputWidth(err_fd)));
      return 0;
    }
  }
  if (value_failure) {
    WriteAll(err_fd, std::string(kFailurePrefix) + *value_failure + "\n" +
                         UsageText(app, OutputWidth(err_fd)));
    return 1;
  }
  return std::nullopt;
}

}  // namespace scopegate
