// The parameter rule of a forwarded request: which of the request's parameters the query
// string sent to Prometheus keeps. It keeps every parameter (URL and form body, in lookup
// order, as http::RequestParams::All gives them), but "all_projects", which is Scopegate's
// and means nothing to Prometheus; a route that confines a parameter replaces that
// parameter's values with the confined ones.
//
// Thread safety: plain functions of their arguments.
#ifndef SCOPEGATE_GATEWAY_FORWARDED_PARAMS_H_
#define SCOPEGATE_GATEWAY_FORWARDED_PARAMS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/http/params.h"

namespace scopegate {

// The parameter by which an administrator asks for every project.
inline constexpr std::string_view kAllProjectsParam = "all_projects";

using ParamPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// The parameters of `params` that are forwarded, in order: views into `params`.
ParamPairs ForwardedPairs(const http::ParamMap& params);

// As ForwardedPairs, with every "query" value replaced by the one `confined_query` (the key
// is added in its place in the order when absent): views into `params` and `confined_query`.
ParamPairs ForwardedPairs(const http::ParamMap& params, std::string_view confined_query);

// The pairs of ForwardedPairs(params, confined_query) encoded as http::EncodeParams does,
// appended to `prefix`, sized once.
std::string ForwardedQuery(const http::ParamMap& params, std::string_view confined_query,
                           std::string prefix = {});

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_FORWARDED_PARAMS_H_
