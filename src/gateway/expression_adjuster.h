// ExpressionAdjuster: confines a query to one project before it is forwarded. Every
// series selector of the query gets the equality matcher project_id="<id>" unless its
// first "project_id" matcher already is exactly that; for the unrestricted caller (empty
// project id) the first "project_id" matcher of every selector is removed instead. The
// query is read in the adjuster's dialect; in the extended one, "@" and offsets are fields
// of the selectors and subqueries they modify, so no selector escapes behind them.
//
// Thread safety: immutable after construction; const methods may run on any number of
// threads at once.
#ifndef SCOPEGATE_GATEWAY_EXPRESSION_ADJUSTER_H_
#define SCOPEGATE_GATEWAY_EXPRESSION_ADJUSTER_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "expr/dialect.h"
#include "expr/matcher_list.h"
#include "expr/query_expr.h"
#include "src/common/result.h"

namespace scopegate {

class ExpressionAdjuster {
 public:
  // `projectId` is compared with matcher values byte for byte; empty means no restriction.
  // `dialect` is the query language Adjust reads.
  explicit ExpressionAdjuster(std::string projectId, expr::Dialect dialect = expr::Dialect::Classic);

  // Parses `text`, scopes every selector and prints the tree back in canonical form.
  // Fails only when the text does not parse. A short text this thread scoped for the same
  // project and dialect before is printed from its ScopedQueryMemo.
  Result<std::string> Adjust(std::string_view text) const;

  // A scoped query printed with the project's matcher as a placeholder (expr/print.h).
  struct PlaceholderQuery {
    std::string text;          // holds expr::kPlaceholderByte for each of the project's matchers
    std::string matcher_text;  // what that byte stands for; empty when no byte does
  };

  // Adjust for a long query: as Adjust, but its text holds one byte for each matcher on
  // the project, so that expr::ExpandPlaceholders(text, matcher_text) is Adjust's text.
  // When `text` has been parsed, `read()` is called once, if given, before the print: `text`
  // is used no more, so `read` may free it.
  Result<PlaceholderQuery> AdjustWithPlaceholder(std::string_view text,
                                                 const std::function<void()>& read = {}) const;

  // Replaces the matcher list of every selector in the tree by adjustPayload of it. Walks
  // the tree with a stack of its own, so any height of tree is fine.
  void radjust(expr::QueryExpr& node) const;

  // The new matcher list of one selector.
  expr::MatcherList adjustPayload(expr::MatcherList matchers) const;

 private:
  std::string projectId_;
  expr::Dialect dialect_;
};

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_EXPRESSION_ADJUSTER_H_
