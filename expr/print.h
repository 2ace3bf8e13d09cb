// PrintQuery: writes an expression tree in the canonical text form that Prometheus
// receives. Reading the text again with ParseQuery, in the dialect that parsed the tree,
// gives a tree with the same meaning, except for selectors left without a metric name and
// without a matcher that the empty value fails (a parsed tree never has one; matcher
// rewriting can make one). The constructs of the extended dialect print as Prometheus 2.42
// reads them: " @ " and seconds with three decimals (or "start()", "end()") before the
// offset, negative offsets with "-", durations in one unit, "ms" included.
//
// Thread safety: keeps no state between calls; any number of calls may run at once.
#ifndef SCOPEGATE_EXPR_PRINT_H_
#define SCOPEGATE_EXPR_PRINT_H_

#include <string>

#include "expr/query_expr.h"

namespace scopegate::expr {

// Defined for every tree that ParseQuery returns, also after its selectors' matcher lists
// were changed. Cannot fail.
std::string PrintQuery(const QueryExpr& e);

// PrintQuery(e) appended to *out.
void AppendQuery(std::string* out, const QueryExpr& e);

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_PRINT_H_
