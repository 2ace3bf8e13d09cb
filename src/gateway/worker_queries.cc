/*
 * Builds the query strings to forward from a request's parameters. PlainQuery drops parameters by
 * name, and SelectorQuery swaps the given match[] values for confined ones. Both finish in
 * QueryString, which chooses how the text is held.
 */
#include "src/gateway/worker_queries.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "src/gateway/api_error.h"
#include "src/gateway/forwarded_params.h"
#include "src/gateway/selector_confinement.h"
#include "src/http/params.h"

namespace scopegate {

std::shared_ptr<const http::QueryText> QueryString(std::shared_ptr<const ForwardedQueryText> text,
                                                   http::Request& r) {
  if (text->empty()) return nullptr;
  // Goes by the size of the request, not of the result: a 60 KiB request whose confined selectors
  // bring the text to 70 KiB is still written out whole.
  if (r.target().raw_query.size() + r.body().size() > kHeldQueryBytes) return text;
  return std::make_shared<const http::HeldQueryText>(text->Text());
}

Forwarder::Confined PlainQuery(http::Request& r, std::initializer_list<std::string_view> left_out) {
  ParamPairs pairs = ForwardedPairs(r.params().All());
  std::erase_if(pairs, [left_out](const auto& pair) {
    return std::find(left_out.begin(), left_out.end(), pair.first) != left_out.end();
  });
  return QueryString(ForwardedQueryText::New(std::move(pairs)), r);
}

Forwarder::Confined SelectorQuery(http::Request& r, const std::string& projectId,
                                  expr::Dialect dialect, MissingMatch missing) {
  http::ParamMap params = r.params().All();
  std::vector<std::string_view> given;
  if (auto it = params.find(kMatchParam); it != params.end()) {
    // Every match[] value is taken out here. Left in `params`, the client's own selectors would be
    // forwarded unconfined.
    given = std::move(it->second);
    params.erase(it);
  }
  std::vector<std::string> selectors;  // the texts forwarded as match[]
  if (!given.empty()) {
    auto confined = ConfineSelectors(given, projectId, dialect);
    if (!confined.ok()) return badData("invalid parameter \"match[]\": " + confined.error());
    selectors = std::move(*confined);
  } else if (missing == MissingMatch::kRefuse) {
    // Tested before the project id, so a caller with access to every project is refused too.
    return badData("no match[] parameter provided");
  } else if (!projectId.empty()) {
    selectors.push_back(ProjectSelector(projectId));
  }
  if (!selectors.empty()) {
    // These views point into the strings of `selectors`, so nothing may be added to it from here
    // on. Moving the vector below hands over its buffer and leaves the strings where they are.
    params.emplace(kMatchParam, std::vector<std::string_view>(selectors.begin(), selectors.end()));
  }
  return QueryString(ForwardedQueryText::New(ForwardedPairs(params), std::move(selectors)), r);
}

}  // namespace scopegate
