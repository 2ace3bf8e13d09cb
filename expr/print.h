// PrintQuery: writes an expression tree in the canonical text form that Prometheus
// receives. Reading the text again with ParseQuery gives a tree with the same meaning,
// except for selectors left without a metric name and without a matcher that the empty
// value fails (a parsed tree never has one; matcher rewriting can make one).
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

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_PRINT_H_
