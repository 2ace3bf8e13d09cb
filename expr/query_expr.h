// QueryExpr: one node of a parsed query expression, exactly one of ten kinds. A tree is
// built by ParseQuery, may have its selectors' matcher lists changed, and is written back
// as text by PrintQuery. The extended dialect adds no kind: its "@" modifier and negative
// offsets are fields of selectors and subqueries, "group" an aggregation operator and
// "atan2" a binary one. Every node owns its children; a tree shares no node with another.
//
// Trees from ParseQuery are bounded in height (kMaxHeight), so the recursive walks of the
// printer, of callers and of the destructor stay well inside a thread's stack.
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
#include <variant>
#include <vector>

#include "expr/expr_type.h"
#include "expr/function_table.h"
#include "expr/label_matcher.h"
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

// The largest height (nodes on the longest root-to-leaf path) of a tree ParseQuery returns.
inline constexpr int kMaxHeight = 1000;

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
  std::vector<LabelMatcher> matchers;  // with a metricName, its __name__ matcher comes last
};

struct RangeSelector {
  std::string metricName;
  Duration range{0};
  Duration offset{0};
  AtModifier at;
  std::vector<LabelMatcher> matchers;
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
  std::vector<std::string> grouping;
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

class QueryExpr {
 public:
  using Node = std::variant<InstantSelector, RangeSelector, Subquery, Aggregation,
                            BinaryOperation, UnaryOperation, FunctionCall, Parenthesized,
                            NumberConstant, StringConstant>;

  template <class Kind>
  explicit QueryExpr(Kind kind) : node(std::move(kind)) {}
  QueryExpr(QueryExpr&&) noexcept;
  QueryExpr& operator=(QueryExpr&&) noexcept;
  QueryExpr(const QueryExpr&) = delete;
  QueryExpr& operator=(const QueryExpr&) = delete;
  ~QueryExpr();

  // The type of this expression's value (the children's types decide for unary,
  // parenthesised and binary nodes).
  ExprType type() const;

  Node node;
};

template <class Kind>
ExprPtr MakeExpr(Kind kind) {
  return std::make_unique<QueryExpr>(std::move(kind));
}

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_QUERY_EXPR_H_
