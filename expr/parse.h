// ParseQuery: reads the text of a query into an expression tree, or refuses it. The
// classic dialect (the default) is PromQL of one generation: subqueries, offsets with
// positive single-unit durations, the aggregation operators and the fixed function table,
// nothing newer. The extended dialect reads the PromQL of Prometheus 2.42 as Prometheus
// does (see Dialect).
//
// Thread safety: keeps no state between calls; any number of calls may run at once.
#ifndef SCOPEGATE_EXPR_PARSE_H_
#define SCOPEGATE_EXPR_PARSE_H_

#include <memory>
#include <string_view>

#include "expr/dialect.h"
#include "expr/query_expr.h"
#include "expr/result.h"

namespace scopegate::expr {

using ParseResult = Result<std::unique_ptr<QueryExpr>>;

// Reads the whole text as one expression and applies the language's type rules. On
// success the tree belongs to the caller alone and nests at most kMaxNesting levels deep; on
// any violation (including texts nested deeper than that) returns a failure and no tree.
// Never throws.
ParseResult ParseQuery(std::string_view text, Dialect dialect = Dialect::Classic);

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_PARSE_H_
