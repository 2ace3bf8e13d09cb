/*
 * Restricts series selectors to a project by parsing them, changing the matchers in the syntax
 * tree and printing the tree again. ConfineSelectors does this for a list of given texts, while
 * ProjectSelector builds its selector from nothing. Both get their matchers from
 * ExpressionAdjuster, so the project rule is kept in one place.
 */
#include "src/gateway/selector_confinement.h"

#include <utility>
#include <variant>

#include "expr/parse.h"
#include "expr/print.h"
#include "src/frame/quote.h"
#include "src/gateway/expression_adjuster.h"

namespace scopegate {

namespace {

Result<std::string> ConfineSelector(std::string_view text, const ExpressionAdjuster& adjuster,
                                    expr::Dialect dialect) {
  auto parsed = expr::ParseQuery(text, dialect);
  if (!parsed.ok()) return Failure{parsed.error()};
  // The parser takes whole queries, so the form is checked on the tree: "sum(up)" has another node
  // at its root, and "up offset 5m" is a selector with a nonzero offset. Both are refused.
  auto* selector = std::get_if<expr::InstantSelector>(&parsed.value()->node);
  if (selector == nullptr || selector->offset != expr::Duration{0} ||
      selector->at.kind != expr::AtModifier::Kind::None) {
    return Failure{"not a series selector: " + Quote(text)};
  }
  selector->matchers = adjuster.adjustPayload(std::move(selector->matchers));
  return expr::PrintQuery(*parsed.value());
}

}  // namespace

Result<std::vector<std::string>> ConfineSelectors(const std::vector<std::string_view>& selectors,
                                                  const std::string& projectId,
                                                  expr::Dialect dialect) {
  const ExpressionAdjuster adjuster(projectId);
  std::vector<std::string> confined;
  confined.reserve(selectors.size());
  for (std::string_view text : selectors) {
    auto one = ConfineSelector(text, adjuster, dialect);
    if (!one.ok()) return one.failure();
    confined.push_back(std::move(*one));
  }
  return confined;
}

std::string ProjectSelector(const std::string& projectId) {
  expr::InstantSelector selector;
  // Starting from an empty list, the selector holds just the matchers that adjustPayload adds.
  selector.matchers = ExpressionAdjuster(projectId).adjustPayload(expr::MatcherList());
  return expr::PrintQuery(expr::QueryExpr(std::move(selector)));
}

}  // namespace scopegate
