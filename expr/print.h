// PrintQuery: writes an expression tree in the canonical text form that Prometheus
// receives. Reading the text again with ParseQuery, in the dialect that parsed the tree,
// gives a tree with the same meaning, except for selectors left without a metric name and
// without a matcher that the empty value fails (a parsed tree never has one; matcher
// rewriting can make one). The constructs of the extended dialect print as Prometheus 2.42
// reads them: " @ " and seconds with three decimals (or "start()", "end()") before the
// offset, negative offsets with "-", durations in one unit, "ms" included.
//
// A printer may be given a matcher to write as a placeholder: the single byte
// kPlaceholderByte wherever it would write that matcher's text. A very long query confined
// to a project then holds one byte where each of its selectors would hold the project's
// matcher (`up or up or ...` grows by a half instead of almost four times), and the text is
// expanded as it is sent. The byte never occurs in a text printed otherwise: names are
// ASCII, and a value is written as valid UTF-8, with escapes for every other byte.
//
// Thread safety: keeps no state between calls; any number of calls may run at once.
#ifndef SCOPEGATE_EXPR_PRINT_H_
#define SCOPEGATE_EXPR_PRINT_H_

#include <string>
#include <string_view>

#include "expr/label_matcher.h"
#include "expr/query_expr.h"

namespace scopegate::expr {

// The byte written for the matcher given as the placeholder's.
inline constexpr char kPlaceholderByte = '\xff';

// Defined for every tree that ParseQuery returns, also after its selectors' matcher lists
// were changed. Cannot fail. Every matcher equal to `*placeholder` (same kind, name and
// value) is written as kPlaceholderByte; without one, no byte is.
std::string PrintQuery(const QueryExpr& e, const LabelMatcher* placeholder = nullptr);

// PrintQuery(e, placeholder) appended to *out.
void AppendQuery(std::string* out, const QueryExpr& e, const LabelMatcher* placeholder = nullptr);

// AppendQuery(out, e, placeholder) without the text of `hole`, a PrintedText node of `e`;
// gives the offset in *out at which that text belongs. A text printed around one long
// folded text can so be put together in that text's own block.
size_t AppendQueryAround(std::string* out, const QueryExpr& e, const PrintedText& hole,
                         const LabelMatcher* placeholder = nullptr);

// The text PrintQuery writes for the matcher `m` within braces, such as job="api".
std::string MatcherText(const LabelMatcher& m);

// `printed` with each kPlaceholderByte replaced by `matcher_text`: for a text printed with a
// placeholder whose MatcherText is `matcher_text`, the text printed without one.
std::string ExpandPlaceholders(std::string_view printed, std::string_view matcher_text);

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_PRINT_H_
