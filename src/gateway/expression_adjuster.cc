#include "src/gateway/expression_adjuster.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "expr/parse.h"
#include "expr/print.h"

namespace scopegate {

namespace {

// The label that holds a series' project; spelled exactly so.
constexpr std::string_view kProjectLabel = "project_id";

}  // namespace

ExpressionAdjuster::ExpressionAdjuster(std::string projectId, expr::Dialect dialect)
    : projectId_(std::move(projectId)), dialect_(dialect) {}

Result<std::string> ExpressionAdjuster::Adjust(std::string_view text) const {
  auto parsed = expr::ParseQuery(text, dialect_);
  if (!parsed.ok()) return Failure{parsed.error()};
  radjust(*parsed.value());
  return expr::PrintQuery(*parsed.value());
}

void ExpressionAdjuster::radjust(expr::QueryExpr& node) const {
  using namespace expr;
  std::visit(
      [this](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, InstantSelector> || std::is_same_v<T, RangeSelector>) {
          n.matchers = adjustPayload(std::move(n.matchers));
        } else if constexpr (std::is_same_v<T, UnaryOperation> || std::is_same_v<T, Parenthesized> ||
                             std::is_same_v<T, Subquery>) {
          radjust(*n.inner);
        } else if constexpr (std::is_same_v<T, Aggregation>) {
          if (n.param) radjust(*n.param);
          radjust(*n.inner);
        } else if constexpr (std::is_same_v<T, BinaryOperation>) {
          radjust(*n.lhs);
          radjust(*n.rhs);
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          for (ExprPtr& arg : n.args) radjust(*arg);
        } else {
          static_assert(std::is_same_v<T, NumberConstant> || std::is_same_v<T, StringConstant>);
        }
      },
      node.node);
}

std::vector<expr::LabelMatcher> ExpressionAdjuster::adjustPayload(std::vector<expr::LabelMatcher> matchers) const {
  // The deciding matcher: the first one on the project label, whatever its kind.
  const auto deciding = std::find_if(matchers.begin(), matchers.end(),
                                     [](const expr::LabelMatcher& m) { return m.name() == kProjectLabel; });
  if (projectId_.empty()) {
    if (deciding != matchers.end()) matchers.erase(deciding);
    return matchers;
  }
  if (deciding != matchers.end() && deciding->kind() == expr::MatchKind::Equal && deciding->value() == projectId_) {
    return matchers;
  }
  // An equality matcher cannot fail to build.
  matchers.push_back(expr::NewLabelMatcher(expr::MatchKind::Equal, std::string(kProjectLabel), projectId_).value());
  return matchers;
}

}  // namespace scopegate
