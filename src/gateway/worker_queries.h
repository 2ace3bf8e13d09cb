// Worker queries: the query strings that the metadata, rules and federation workers hand to
// the forwarding step (forwarder.h), built by the parameter rule (forwarded_params.h) from the
// request's parameters:
//   - PlainQuery: the parameters as they are, for paths that confine nothing in the request;
//   - SelectorQuery: every match[] confined to the caller's project (selector_confinement.h).
// A request whose query string and body are longer than kHeldQueryBytes gets a query string
// escaped as it is sent; a shorter one gets it written out whole (QueryString).
//
// Thread safety: plain functions; each uses the request it is given, on one thread at a time.
#ifndef SCOPEGATE_GATEWAY_WORKER_QUERIES_H_
#define SCOPEGATE_GATEWAY_WORKER_QUERIES_H_

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "expr/dialect.h"
#include "src/gateway/forwarded_query_text.h"
#include "src/gateway/forwarder.h"
#include "src/http/request.h"

namespace scopegate {

// The parameter that names series selectors.
inline constexpr std::string_view kMatchParam = "match[]";

// What a selector query does for a request without match[].
enum class MissingMatch {
  kRefuse,           // 400 "no match[] parameter provided"
  kProjectSelector,  // the one match[] of the caller's project (none for every project)
};

// The query string to send for `text`, the forwarded parameters of `r`: none when it is empty,
// else held whole or escaped as it is sent, by the length of `r`'s query string and body.
std::shared_ptr<const http::QueryText> QueryString(std::shared_ptr<const ForwardedQueryText> text,
                                                   http::Request& r);

// The query string of `r`'s parameters but those named in `left_out` (and "all_projects"), or
// none when nothing is left. Views into `r`, which must outlive the result.
Forwarder::Confined PlainQuery(http::Request& r,
                               std::initializer_list<std::string_view> left_out = {});

// The query string of `r` with every match[] confined to `projectId` (empty: every project),
// read in `dialect`, or the 400 bad_data answer for a match[] that is not a series selector
// or, as `missing` says, for none.
Forwarder::Confined SelectorQuery(http::Request& r, const std::string& projectId,
                                  expr::Dialect dialect, MissingMatch missing);

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_WORKER_QUERIES_H_
