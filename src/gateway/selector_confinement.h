// Selector confinement: the match[] parameters of the metadata endpoints confined to one
// project. A series selector is what Prometheus takes as match[]: a metric name, label
// matchers in braces, or both, and nothing else (no range, no offset, no operator or
// function around it, and in the extended dialect no "@"). Each one is confined exactly as
// ExpressionAdjuster confines the selectors of a query, and printed in the canonical text
// form.
//
// Thread safety: pure functions.
#ifndef SCOPEGATE_GATEWAY_SELECTOR_CONFINEMENT_H_
#define SCOPEGATE_GATEWAY_SELECTOR_CONFINEMENT_H_

#include <string>
#include <string_view>
#include <vector>

#include "expr/dialect.h"
#include "src/common/result.h"

namespace scopegate {

// The confined and printed form of every text in `selectors`, read in `dialect`, in order,
// for the caller of `projectId` (empty: the unrestricted caller). Fails, with nothing
// confined, at the first text that does not parse (the parser's message) or is not a series
// selector.
Result<std::vector<std::string>> ConfineSelectors(const std::vector<std::string_view>& selectors,
                                                  const std::string& projectId,
                                                  expr::Dialect dialect);

// The selector of all series of one project, {project_id="<id>"}, in printed form.
// Requires !projectId.empty().
std::string ProjectSelector(const std::string& projectId);

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_SELECTOR_CONFINEMENT_H_
