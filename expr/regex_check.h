// Regular expressions of label matchers: compiled by RE2 within a memory budget, anchored at
// both ends, and for the parser's needs reduced to an outcome (does it compile, does it match
// the empty value) that each thread remembers for recently seen patterns, so that a
// dashboard's queries compile each distinct pattern once per thread and no parsed tree holds
// a compiled program. Internal to the expression library.
//
// Thread safety: any number of threads may call these at once; each has its own cache.
#ifndef SCOPEGATE_EXPR_REGEX_CHECK_H_
#define SCOPEGATE_EXPR_REGEX_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace scopegate::expr {

// RE2's max_mem for one pattern: the compiled program and its matching state.
inline constexpr int64_t kRegexMemoryBudget = 1 << 20;
// Longer patterns are refused before RE2 parses them: parsing precedes the budget and costs
// up to a few hundred bytes of memory per byte of pattern.
inline constexpr size_t kMaxRegexLength = 64 * 1024;

struct RegexOutcome {
  std::string error;  // RE2's reason when the pattern does not compile; empty when it does
  bool matchesEmpty = false;
};

// Compiles "^(?:" + pattern + ")$" within the budget, or takes the outcome from the calling
// thread's cache of recent patterns.
RegexOutcome CheckRegex(std::string_view pattern);

// The compiled anchored pattern, never cached; null with *error set when it does not compile.
std::unique_ptr<const re2::RE2> CompileRegex(std::string_view pattern, std::string* error);

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_REGEX_CHECK_H_
