// FunctionSpec: the signature of one function of the query language. The table of
// functions is fixed at build time; its entries live for the whole process. The classic
// dialect knows 46 functions; the extended one (Prometheus 2.42) all 70.
//
// Thread safety: the table is immutable; lookups may run on any number of threads.
#ifndef SCOPEGATE_EXPR_FUNCTION_TABLE_H_
#define SCOPEGATE_EXPR_FUNCTION_TABLE_H_

#include <span>
#include <string_view>

#include "expr/dialect.h"
#include "expr/expr_type.h"

namespace scopegate::expr {

struct FunctionSpec {
  std::string_view name;
  std::span<const ExprType> argTypes;
  // 0: exactly argTypes.size() arguments; 1: the last one may be left out;
  // -1: at least argTypes.size() - 1, further ones typed like the last declared one.
  int variadic;
  ExprType returnType;
  bool extendedOnly = false;  // known only to the extended dialect
};

// Returns the function of `dialect` named exactly `name` (letter case counts), or nullptr.
const FunctionSpec* LookupFunction(std::string_view name, Dialect dialect = Dialect::Classic);

// Every function of the table, ordered by name; those of the classic dialect have
// extendedOnly unset.
std::span<const FunctionSpec> AllFunctions();

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_FUNCTION_TABLE_H_
