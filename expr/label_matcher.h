// LabelMatcher: one condition of a series selector on one label, such as job="api" or
// instance=~"web.*". A regex matcher's pattern is anchored at both ends so it must match the
// whole label value; it is checked when the matcher is built and holds no compiled program,
// so a tree of many regex matchers costs little more than their text.
//
// Thread safety: immutable after construction.
#ifndef SCOPEGATE_EXPR_LABEL_MATCHER_H_
#define SCOPEGATE_EXPR_LABEL_MATCHER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "expr/result.h"

namespace scopegate::expr {

enum class MatchKind : uint8_t { Equal, NotEqual, Regex, NotRegex };

// The operator as written in a query: "=", "!=", "=~" or "!~".
std::string_view MatchKindText(MatchKind kind);

class LabelMatcher {
 public:
  MatchKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }

  // True when a series whose label `name()` has value `v` (the empty text when the
  // label is absent) satisfies this matcher. Known for the empty text; for any other text a
  // regex matcher compiles its pattern on each call.
  bool Matches(std::string_view v) const;

 private:
  friend Result<LabelMatcher> NewLabelMatcher(MatchKind, std::string, std::string);
  LabelMatcher(MatchKind kind, std::string&& name, std::string&& value, bool matchesEmpty);

  MatchKind kind_;
  bool matchesEmpty_;
  std::string name_;
  std::string value_;
};

// Builds a matcher. Cannot fail for Equal and NotEqual; for Regex and NotRegex fails when
// "^(?:" + value + ")$" does not compile as an RE2 pattern within kRegexMemoryBudget, or is
// longer than kMaxRegexLength (regex_check.h). Each thread compiles a recently seen pattern
// only once.
Result<LabelMatcher> NewLabelMatcher(MatchKind kind, std::string name, std::string value);

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_LABEL_MATCHER_H_
