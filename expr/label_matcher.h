// LabelMatcher: one condition of a series selector on one label, such as job="api" or
// instance=~"web.*", as a value of its own (a selector keeps its matchers packed in a
// MatcherList, matcher_list.h). A regex matcher's pattern is anchored at both ends so it must
// match the whole label value; it is checked when the matcher is built and holds no compiled
// program, so a tree of many regex matchers costs little more than their text.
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

// A matcher's parts as views: of a LabelMatcher, or of a matcher packed in a MatcherList.
// Valid while what it views is unchanged.
class MatcherView {
 public:
  MatcherView(MatchKind kind, std::string_view name, std::string_view value, bool matchesEmpty)
      : name_(name), value_(value), kind_(kind), matchesEmpty_(matchesEmpty) {}

  MatchKind kind() const { return kind_; }
  std::string_view name() const { return name_; }
  std::string_view value() const { return value_; }
  // Whether the empty value (an absent label) satisfies the matcher.
  bool matchesEmpty() const { return matchesEmpty_; }

  // True when a series whose label `name()` has value `v` (the empty text when the
  // label is absent) satisfies this matcher. Known for the empty text; for any other text a
  // regex matcher compiles its pattern on each call.
  bool Matches(std::string_view v) const;

 private:
  std::string_view name_;
  std::string_view value_;
  MatchKind kind_;
  bool matchesEmpty_;
};

class LabelMatcher {
 public:
  MatchKind kind() const { return static_cast<MatchKind>(kind_); }
  std::string_view name() const { return std::string_view(text_).substr(0, name_size_); }
  std::string_view value() const { return std::string_view(text_).substr(name_size_); }

  MatcherView view() const { return MatcherView(kind(), name(), value(), matchesEmpty_); }
  bool Matches(std::string_view v) const { return view().Matches(v); }

 private:
  friend Result<LabelMatcher> NewLabelMatcher(MatchKind, std::string, std::string);
  LabelMatcher(MatchKind kind, std::string&& name, std::string&& value, bool matchesEmpty);

  // The name and the value in one text: a short pair needs no allocation.
  std::string text_;
  std::uint64_t name_size_ : 56;  // holds any size: addresses have fewer bits
  std::uint64_t kind_ : 2;
  std::uint64_t matchesEmpty_ : 1;
};

// Builds a matcher. Cannot fail for Equal and NotEqual; for Regex and NotRegex fails when
// "^(?:" + value + ")$" does not compile as an RE2 pattern within kRegexMemoryBudget, or is
// longer than kMaxRegexLength (regex_check.h). Each thread compiles a recently seen pattern
// only once.
Result<LabelMatcher> NewLabelMatcher(MatchKind kind, std::string name, std::string value);

// Whether a matcher of `kind` on `value` is satisfied by the empty value (an absent label),
// the matchesEmpty of a MatcherView; fails as NewLabelMatcher does.
Result<bool> MatchesEmptyValue(MatchKind kind, std::string_view value);

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_LABEL_MATCHER_H_
