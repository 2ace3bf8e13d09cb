/*
 * Builds label matchers and evaluates them. Building first works out whether the empty value
 * satisfies the condition, which for a regex also checks the pattern, so a bad pattern yields an
 * error and no matcher. Matching later answers the empty value from that stored result.
 */
#include "expr/label_matcher.h"

#include <re2/re2.h>

#include "expr/regex_check.h"

namespace scopegate::expr {

std::string_view MatchKindText(MatchKind kind) {
  static constexpr std::string_view kText[] = {"=", "!=", "=~", "!~"};
  return kText[static_cast<int>(kind)];
}

// append copies the value, so value.size() still holds afterwards; text_ must be initialised
// before name_size_. For "job" and "api" the text is "jobapi" and the name size 6 - 3 = 3.
LabelMatcher::LabelMatcher(MatchKind kind, std::string&& name, std::string&& value,
                           bool matchesEmpty)
    : text_(std::move(name.append(value))),
      name_size_(text_.size() - value.size()),
      kind_(static_cast<std::uint64_t>(kind)),
      matchesEmpty_(matchesEmpty) {}

bool MatcherView::Matches(std::string_view v) const {
  if (v.empty()) return matchesEmpty_;
  switch (kind()) {
    case MatchKind::Equal: return v == value();
    case MatchKind::NotEqual: return v != value();
    case MatchKind::Regex:
    case MatchKind::NotRegex: {
      std::string error;
      // It compiled when the matcher was built.
      const auto pattern = CompileRegex(value(), &error);
      // Without a compiled pattern the answer is false for both kinds, NotRegex included.
      return pattern != nullptr && re2::RE2::FullMatch(v, *pattern) == (kind() == MatchKind::Regex);
    }
  }
  return false;
}

Result<bool> MatchesEmptyValue(MatchKind kind, std::string_view value) {
  if (kind == MatchKind::Equal || kind == MatchKind::NotEqual) {
    return value.empty() == (kind == MatchKind::Equal);
  }
  RegexOutcome outcome = CheckRegex(value);
  if (!outcome.error.empty()) {
    return Error{"invalid regular expression \"" + std::string(value) + "\": " + outcome.error};
  }
  return outcome.matchesEmpty == (kind == MatchKind::Regex);
}

Result<LabelMatcher> NewLabelMatcher(MatchKind kind, std::string name, std::string value) {
  auto matchesEmpty = MatchesEmptyValue(kind, value);
  if (!matchesEmpty.ok()) return Error{matchesEmpty.error()};
  return LabelMatcher(kind, std::move(name), std::move(value), matchesEmpty.value());
}

}  // namespace scopegate::expr
