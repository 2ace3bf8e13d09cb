// LabelMatcher: one condition of a series selector on one label, such as job="api" or
// instance=~"web.*". A regex matcher holds its compiled pattern, anchored at both ends so
// it must match the whole label value.
//
// Thread safety: immutable after construction; copies share the compiled pattern, which
// RE2 allows to be used from any number of threads.
#ifndef SCOPEGATE_EXPR_LABEL_MATCHER_H_
#define SCOPEGATE_EXPR_LABEL_MATCHER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "expr/result.h"

namespace re2 {
class RE2;
}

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
  // label is absent) satisfies this matcher.
  bool Matches(std::string_view v) const;

 private:
  friend Result<LabelMatcher> NewLabelMatcher(MatchKind, std::string, std::string);
  LabelMatcher(MatchKind kind, std::string name, std::string value,
               std::shared_ptr<const re2::RE2> pattern);

  MatchKind kind_;
  std::string name_;
  std::string value_;
  std::shared_ptr<const re2::RE2> pattern_;  // set exactly for the two regex kinds
};

// Builds a matcher. Cannot fail for Equal and NotEqual; for Regex and NotRegex fails when
// "^(?:" + value + ")$" does not compile as an RE2 pattern.
Result<LabelMatcher> NewLabelMatcher(MatchKind kind, std::string name, std::string value);

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_LABEL_MATCHER_H_
