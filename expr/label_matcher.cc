#include "expr/label_matcher.h"

#include <re2/re2.h>

namespace scopegate::expr {

std::string_view MatchKindText(MatchKind kind) {
  static constexpr std::string_view kText[] = {"=", "!=", "=~", "!~"};
  return kText[static_cast<int>(kind)];
}

LabelMatcher::LabelMatcher(MatchKind kind, std::string name, std::string value,
                           std::shared_ptr<const re2::RE2> pattern)
    : kind_(kind), name_(std::move(name)), value_(std::move(value)), pattern_(std::move(pattern)) {}

bool LabelMatcher::Matches(std::string_view v) const {
  switch (kind_) {
    case MatchKind::Equal: return v == value_;
    case MatchKind::NotEqual: return v != value_;
    case MatchKind::Regex: return re2::RE2::FullMatch(v, *pattern_);
    case MatchKind::NotRegex: return !re2::RE2::FullMatch(v, *pattern_);
  }
  return false;
}

Result<LabelMatcher> NewLabelMatcher(MatchKind kind, std::string name, std::string value) {
  if (kind == MatchKind::Equal || kind == MatchKind::NotEqual) {
    return LabelMatcher(kind, std::move(name), std::move(value), nullptr);
  }
  std::string anchored;
  anchored.reserve(value.size() + 6);
  anchored.append("^(?:").append(value).append(")$");
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto pattern = std::make_shared<const re2::RE2>(anchored, options);
  if (!pattern->ok()) {
    return Error{"invalid regular expression \"" + value + "\": " + pattern->error()};
  }
  return LabelMatcher(kind, std::move(name), std::move(value), std::move(pattern));
}

}  // namespace scopegate::expr
