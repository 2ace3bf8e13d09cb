// ParseQuery: reads the text of a query into an expression tree, or refuses it. The
// classic dialect (the default) is PromQL of one generation: subqueries, offsets with
// positive single-unit durations, the aggregation operators and the fixed function table,
// nothing newer. The extended dialect reads the PromQL of Prometheus 2.42 as Prometheus
// does (see Dialect).
//
// Thread safety: keeps no state between calls; any number of calls may run at once.
#ifndef SCOPEGATE_EXPR_PARSE_H_
#define SCOPEGATE_EXPR_PARSE_H_

#include <functional>
#include <memory>
#include <string>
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

// Changes a tree in place, such as confining its selectors.
using Transform = std::function<void(QueryExpr&)>;

// PrintQuery of ParseQuery's tree for `text` after `transform(tree)`, with the same
// failures, but a long chain of binary operations (a or b or c ..., as tools generate) is
// held as text rather than as a tree: each finished left part of a chain is transformed,
// printed and kept as a PrintedText while the rest is read, and so are the operands of a run
// of "^" before its last one and the repeated arguments of a function, which takes the
// memory of their text instead of some hundreds of bytes per operand. Requires `transform` to change each
// part of a tree as it would within the whole tree (confining each selector on its own
// does) and to leave PrintedText nodes as they are; it is called once for each such part
// and once for the rest. Every text is printed with `placeholder` (print.h), when given, which
// must outlive the call. When `text` has been read whole and parsed, and before anything
// else is printed, `read()` is called once, if given: the call uses `text` no more, so
// `read` may free it.
Result<std::string> ParseTransformPrint(std::string_view text, Dialect dialect, const Transform& transform,
                                        const LabelMatcher* placeholder = nullptr,
                                        const std::function<void()>& read = {});

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_PARSE_H_
