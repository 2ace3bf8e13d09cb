#include "expr/query_expr.h"

namespace scopegate::expr {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::string_view kAggregationText[] = {
    "sum", "avg", "count", "min", "max", "stddev", "stdvar",
    "topk", "bottomk", "count_values", "quantile", "group",
};

constexpr std::string_view kBinaryText[] = {
    "+", "-", "*", "/", "%", "^", "==", "!=", "<=", "<", ">=", ">", "and", "or", "unless", "atan2",
};

}  // namespace

std::string_view AggregationOpText(AggregationOp op) {
  return kAggregationText[static_cast<int>(op)];
}

bool TakesParam(AggregationOp op) {
  return op == AggregationOp::Topk || op == AggregationOp::Bottomk ||
         op == AggregationOp::CountValues || op == AggregationOp::Quantile;
}

std::string_view BinaryOperatorText(BinaryOperator op) { return kBinaryText[static_cast<int>(op)]; }

bool IsComparison(BinaryOperator op) {
  return op >= BinaryOperator::Eql && op <= BinaryOperator::Gtr;
}

bool IsSetOperator(BinaryOperator op) {
  return op == BinaryOperator::And || op == BinaryOperator::Or || op == BinaryOperator::Unless;
}

QueryExpr::QueryExpr(QueryExpr&&) noexcept = default;
QueryExpr& QueryExpr::operator=(QueryExpr&&) noexcept = default;
QueryExpr::~QueryExpr() = default;

ExprType QueryExpr::type() const {
  return std::visit(
      Overloaded{
          [](const InstantSelector&) { return ExprType::InstantVector; },
          [](const RangeSelector&) { return ExprType::RangeVector; },
          [](const Subquery&) { return ExprType::RangeVector; },
          [](const Aggregation&) { return ExprType::InstantVector; },
          [](const BinaryOperation& b) {
            return b.lhs->type() == ExprType::Scalar && b.rhs->type() == ExprType::Scalar
                       ? ExprType::Scalar
                       : ExprType::InstantVector;
          },
          [](const UnaryOperation& u) { return u.inner->type(); },
          [](const FunctionCall& f) { return f.function->returnType; },
          [](const Parenthesized& p) { return p.inner->type(); },
          [](const NumberConstant&) { return ExprType::Scalar; },
          [](const StringConstant&) { return ExprType::String; },
      },
      node);
}

}  // namespace scopegate::expr
