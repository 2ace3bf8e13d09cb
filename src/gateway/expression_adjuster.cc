#include "src/gateway/expression_adjuster.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "expr/parse.h"
#include "expr/print.h"
#include "src/gateway/scoped_query_memo.h"

namespace scopegate {

namespace {

// The label that holds a series' project; spelled exactly so.
constexpr std::string_view kProjectLabel = "project_id";

}  // namespace

ExpressionAdjuster::ExpressionAdjuster(std::string projectId, expr::Dialect dialect)
    : projectId_(std::move(projectId)), dialect_(dialect) {}

Result<std::string> ExpressionAdjuster::Adjust(std::string_view text) const {
  ScopedQueryMemo& memo = ScopedQueryMemo::ForThisThread();
  if (const std::string* kept = memo.Find(projectId_, dialect_, text)) return *kept;
  // Confining a selector looks at that selector alone, so parts of a long chain may be
  // confined and printed while the rest is read.
  auto scoped = expr::ParseTransformPrint(text, dialect_, [this](expr::QueryExpr& e) { radjust(e); });
  if (!scoped.ok()) return Failure{scoped.error()};
  memo.Keep(projectId_, dialect_, text, scoped.value());
  return std::move(scoped.value());
}

Result<ExpressionAdjuster::PlaceholderQuery> ExpressionAdjuster::AdjustWithPlaceholder(
    std::string_view text, const std::function<void()>& read) const {
  // The unrestricted caller's queries get no project matcher to hold by a placeholder.
  std::optional<expr::LabelMatcher> project;
  if (!projectId_.empty()) {
    project = expr::NewLabelMatcher(expr::MatchKind::Equal, std::string(kProjectLabel), projectId_)
                  .value();
  }
  auto scoped = expr::ParseTransformPrint(
      text, dialect_, [this](expr::QueryExpr& e) { radjust(e); }, project ? &*project : nullptr,
      read);
  if (!scoped.ok()) return Failure{scoped.error()};
  return PlaceholderQuery{std::move(scoped.value()), project ? expr::MatcherText(*project) : ""};
}

void ExpressionAdjuster::radjust(expr::QueryExpr& node) const {
  // An explicit stack, not recursion: a chain of binary operations is as deep as it is long.
  std::vector<expr::QueryExpr*> pending{&node};
  while (!pending.empty()) {
    expr::QueryExpr& e = *pending.back();
    pending.pop_back();
    if (auto* s = std::get_if<expr::InstantSelector>(&e.node)) {
      s->matchers = adjustPayload(std::move(s->matchers));
    } else if (auto* r = std::get_if<expr::RangeSelector>(&e.node)) {
      r->matchers = adjustPayload(std::move(r->matchers));
    } else {
      expr::ForEachChild(e, [&pending](expr::ExprPtr& child) {
        if (child) pending.push_back(child.get());
      });
    }
  }
}

expr::MatcherList ExpressionAdjuster::adjustPayload(expr::MatcherList matchers) const {
  // The deciding matcher: the first one on the project label, whatever its kind.
  const auto deciding = std::find_if(matchers.begin(), matchers.end(),
                                     [](expr::MatcherView m) { return m.name() == kProjectLabel; });
  if (projectId_.empty()) {
    if (deciding != matchers.end()) matchers.erase(deciding);
    return matchers;
  }
  if (deciding != matchers.end() && (*deciding).kind() == expr::MatchKind::Equal &&
      (*deciding).value() == projectId_) {
    return matchers;
  }
  matchers.push_back(expr::MatcherView(expr::MatchKind::Equal, kProjectLabel, projectId_,
                                      /*matchesEmpty=*/false));
  return matchers;
}

}  // namespace scopegate
