#include "expr/query_expr.h"

#include <vector>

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

// The type of a node that is not a binary operation, sign or parenthesis.
ExprType LeafType(const QueryExpr& e) {
  return std::visit(
      Overloaded{
          [](const InstantSelector&) { return ExprType::InstantVector; },
          [](const RangeSelector&) { return ExprType::RangeVector; },
          [](const Subquery&) { return ExprType::RangeVector; },
          [](const Aggregation&) { return ExprType::InstantVector; },
          [](const FunctionCall& f) { return f.function->returnType; },
          [](const NumberConstant&) { return ExprType::Scalar; },
          [](const StringConstant&) { return ExprType::String; },
          [](const PrintedText& p) { return p.type; },
          [](const auto&) { return ExprType::InstantVector; },  // not a leaf: see type()
      },
      e.node);
}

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

namespace {

// Destroys a tree whose root may start a chain of binary operations, recursing only into
// operands that are not binary operations. While the top operation has a binary left
// operand, that operand is rotated up (the top becomes its right operand); once it has none,
// its left operand is destroyed and the walk continues with its right operand. Each node is
// rotated or unlinked once, and nothing is allocated.
void DestroyChain(ExprPtr top) {
  while (top) {
    auto* b = std::get_if<BinaryOperation>(&top->node);
    if (b == nullptr) return;  // `top` goes out of scope: a nested node, destroyed normally
    if (b->lhs) {
      if (auto* left = std::get_if<BinaryOperation>(&b->lhs->node)) {
        ExprPtr up = std::move(b->lhs);
        b->lhs = std::move(left->rhs);
        left->rhs = std::move(top);
        top = std::move(up);
        continue;
      }
      b->lhs.reset();
    }
    top = std::move(b->rhs);  // frees the unlinked operation, which has no operands left
  }
}

}  // namespace

QueryExpr::~QueryExpr() {
  if (auto* b = std::get_if<BinaryOperation>(&node)) {
    DestroyChain(std::move(b->lhs));
    DestroyChain(std::move(b->rhs));
  }
}

ExprType QueryExpr::type() const {
  // A binary operation is a scalar exactly when every operand below it, looking through
  // binary operations, signs and parentheses, is one; the chain is walked with a stack.
  const QueryExpr* e = this;
  for (;;) {
    if (const auto* u = std::get_if<UnaryOperation>(&e->node)) {
      e = u->inner.get();
    } else if (const auto* p = std::get_if<Parenthesized>(&e->node)) {
      e = p->inner.get();
    } else {
      break;
    }
  }
  if (!std::holds_alternative<BinaryOperation>(e->node)) return LeafType(*e);
  std::vector<const QueryExpr*> pending{e};
  while (!pending.empty()) {
    const QueryExpr* n = pending.back();
    pending.pop_back();
    if (const auto* b = std::get_if<BinaryOperation>(&n->node)) {
      pending.push_back(b->lhs.get());
      pending.push_back(b->rhs.get());
    } else if (const auto* u = std::get_if<UnaryOperation>(&n->node)) {
      pending.push_back(u->inner.get());
    } else if (const auto* p = std::get_if<Parenthesized>(&n->node)) {
      pending.push_back(p->inner.get());
    } else if (LeafType(*n) != ExprType::Scalar) {
      return ExprType::InstantVector;
    }
  }
  return ExprType::Scalar;
}

}  // namespace scopegate::expr
