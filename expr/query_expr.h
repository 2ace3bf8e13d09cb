// QueryExpr: one node of a parsed query expression, exactly one of ten kinds. A tree is
// built by ParseQuery, may have its selectors' matcher lists changed, and is written back
// as text by PrintQuery. The extended dialect adds no kind: its "@" modifier and negative
// offsets are fields of selectors and subqueries, "group" an aggregation operator and
// "atan2" a binary one. Every node owns its children; a tree shares no node with another.
//
// Trees from ParseQuery are bounded in written nesting (kMaxNesting) but not in height: a
// chain of binary operators (`a or b or c ...`) is as deep as it is long. Walks over a tree
// therefore recurse only into nested nodes and follow chains of binary operations with a
// loop or an explicit stack, as the printer, the destructor and type() do.
//
// Thread safety: a tree is a plain value; it needs external synchronisation when one
// thread changes it while another reads it.
#ifndef SCOPEGATE_EXPR_QUERY_EXPR_H_
#define SCOPEGATE_EXPR_QUERY_EXPR_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "expr/expr_type.h"
#include "expr/function_table.h"
#include "expr/label_matcher.h"
#include "expr/matcher_list.h"
#include "expr/matching_clause.h"

namespace scopegate::expr {

// Signed count of nanoseconds; 0 stands for "none" in offsets and subquery steps.
// Offsets are negative only in the extended dialect.
using Duration = std::chrono::nanoseconds;

// The "@" modifier of a selector or subquery (extended dialect): evaluate at a fixed
// time, or at the start or end of the query's time range.
struct AtModifier {
  enum class Kind : uint8_t { None, Timestamp, Start, End };
  Kind kind = Kind::None;
  int64_t timestampMs = 0;  // for Timestamp: milliseconds since the epoch
};

// The deepest nesting of a tree ParseQuery returns: the nodes above the innermost operand on
// the longest root-to-leaf path, binary operations not counted. Written nesting (parentheses,
// calls, aggregations, signs, subqueries) adds to it, so 10,000 pairs of parentheses around a
// selector are the most accepted; a chain of binary operands, however long, adds nothing.
inline constexpr int kMaxNesting = 10000;

enum class AggregationOp : uint8_t {
  Sum, Avg, Count, Min, Max, Stddev, Stdvar, Topk, Bottomk, CountValues, Quantile,
  Group,  // extended dialect only
};
// The operator keyword in lower case.
std::string_view AggregationOpText(AggregationOp op);
// True for the four operators that take a parameter: topk, bottomk, count_values, quantile.
bool TakesParam(AggregationOp op);

enum class BinaryOperator : uint8_t {
  Add, Sub, Mul, Div, Mod, Pow, Eql, Neq, Lte, Lss, Gte, Gtr, And, Or, Unless,
  Atan2,  // extended dialect only; binds like "*"
};
std::string_view BinaryOperatorText(BinaryOperator op);
// "==", "!=", "<=", "<", ">=", ">".
bool IsComparison(BinaryOperator op);
// "and", "or", "unless".
bool IsSetOperator(BinaryOperator op);

enum class UnaryOperator : uint8_t { Plus, Minus };

class QueryExpr;
using ExprPtr = std::unique_ptr<QueryExpr>;

struct InstantSelector {
  std::string metricName;  // empty when no name stood in front of the braces
  Duration offset{0};
  AtModifier at;
  MatcherList matchers;  // with a metricName, its __name__ matcher comes last
};

struct RangeSelector {
  std::string metricName;
  Duration range{0};
  Duration offset{0};
  AtModifier at;
  MatcherList matchers;
};

struct Subquery {
  ExprPtr inner;
  Duration range{0};
  Duration offset{0};
  Duration step{0};
  AtModifier at;
};

struct Aggregation {
  AggregationOp op = AggregationOp::Sum;
  ExprPtr inner;
  ExprPtr param;  // set exactly when TakesParam(op)
  LabelList grouping;
  bool without = false;
};

struct BinaryOperation {
  BinaryOperator op = BinaryOperator::Add;
  ExprPtr lhs;
  ExprPtr rhs;
  std::optional<MatchingClause> matching;  // absent when an operand is a scalar
  bool returnBool = false;
};

struct UnaryOperation {
  UnaryOperator op = UnaryOperator::Minus;
  ExprPtr inner;
};

struct FunctionCall {
  const FunctionSpec* function = nullptr;  // an entry of the fixed function table
  std::vector<ExprPtr> args;
};

struct Parenthesized {
  ExprPtr inner;
};

struct NumberConstant {
  double value = 0;
};

struct StringConstant {
  std::string value;  // the bytes after unquoting
};

// A finished part of a tree that ParseTransformPrint has already transformed and printed:
// only its text and type are kept. ParseQuery never makes one.
struct PrintedText {
  std::string text;
  ExprType type = ExprType::InstantVector;
};

class QueryExpr {
 public:
  using Node = std::variant<InstantSelector, RangeSelector, Subquery, Aggregation,
                            BinaryOperation, UnaryOperation, FunctionCall, Parenthesized,
                            NumberConstant, StringConstant, PrintedText>;

  template <class Kind>
  explicit QueryExpr(Kind kind) : node(std::move(kind)) {}
  QueryExpr(QueryExpr&&) noexcept;
  QueryExpr& operator=(QueryExpr&&) noexcept;
  QueryExpr(const QueryExpr&) = delete;
  QueryExpr& operator=(const QueryExpr&) = delete;
  ~QueryExpr();

  // The type of this expression's value (the children's types decide for unary,
  // parenthesised and binary nodes). Does not recurse along chains of binary operations.
  ExprType type() const;

  Node node;
};

template <class Kind>
ExprPtr MakeExpr(Kind kind) {
  return std::make_unique<QueryExpr>(std::move(kind));
}

// Calls f(ExprPtr&) for each child slot of `e` in the order the text writes them (an
// aggregation's absent parameter included, as a null pointer).
template <class F>
void ForEachChild(QueryExpr& e, F&& f) {
  std::visit(
      [&f](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Subquery> || std::is_same_v<T, UnaryOperation> ||
                      std::is_same_v<T, Parenthesized>) {
          f(n.inner);
        } else if constexpr (std::is_same_v<T, Aggregation>) {
          f(n.param);
          f(n.inner);
        } else if constexpr (std::is_same_v<T, BinaryOperation>) {
          f(n.lhs);
          f(n.rhs);
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          for (ExprPtr& arg : n.args) f(arg);
        }
      },
      e.node);
}

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_QUERY_EXPR_H_
