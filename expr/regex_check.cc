#include "expr/regex_check.h"

#include <re2/re2.h>

#include <cstdint>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

namespace scopegate::expr {

namespace {

// Bounds of one thread's cache: entries, and bytes of the patterns they hold. Longer
// patterns are not kept at all: they are rare, and their compile time is no concern next to
// their size.
constexpr size_t kCacheEntries = 512;
constexpr size_t kCacheBytes = 256 * 1024;
constexpr size_t kMaxCachedLength = 4 * 1024;

// RE2's own text for a pattern beyond its memory budget.
constexpr std::string_view kTooLarge = "pattern too large - compile failed";

RegexOutcome Compile(std::string_view pattern) {
  RegexOutcome outcome;
  std::string error;
  const auto re = CompileRegex(pattern, &error);
  if (re == nullptr) {
    outcome.error = std::move(error);
  } else {
    outcome.matchesEmpty = re2::RE2::FullMatch("", *re);
  }
  return outcome;
}

// Least recently used outcomes of one thread, looked up by pattern text.
class OutcomeCache {
 public:
  RegexOutcome Get(std::string_view pattern) {
    if (const auto it = index_.find(pattern); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->outcome;
    }
    RegexOutcome outcome = Compile(pattern);
    if (pattern.size() <= kMaxCachedLength) Insert(pattern, outcome);
    return outcome;
  }

 private:
  struct Entry {
    std::string pattern;
    RegexOutcome outcome;
  };

  void Insert(std::string_view pattern, const RegexOutcome& outcome) {
    order_.push_front(Entry{std::string(pattern), outcome});
    index_.emplace(order_.front().pattern, order_.begin());
    bytes_ += pattern.size();
    while (order_.size() > kCacheEntries || bytes_ > kCacheBytes) {
      const Entry& last = order_.back();
      bytes_ -= last.pattern.size();
      index_.erase(last.pattern);
      order_.pop_back();
    }
  }

  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view order_
  size_t bytes_ = 0;
};

}  // namespace

RegexOutcome CheckRegex(std::string_view pattern) {
  thread_local OutcomeCache cache;
  return cache.Get(pattern);
}

std::unique_ptr<const re2::RE2> CompileRegex(std::string_view pattern, std::string* error) {
  if (pattern.size() > kMaxRegexLength) {
    error->assign(kTooLarge);
    return nullptr;
  }
  std::string anchored;
  anchored.reserve(pattern.size() + 6);
  anchored.append("^(?:").append(pattern).append(")$");
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRegexMemoryBudget);
  auto re = std::make_unique<const re2::RE2>(anchored, options);
  if (!re->ok()) {
    error->assign(re->error());
    return nullptr;
  }
  return re;
}

}  // namespace scopegate::expr
