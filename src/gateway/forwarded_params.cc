/*
 * Walks a request's parameter map and gives the kept pairs either as views or as one escaped
 * string. Both forms come from the same walk, ForEachForwarded, so they agree on which pairs go
 * and in what order. The string form walks twice, first to count bytes and then to write them.
 */
#include "src/gateway/forwarded_params.h"

namespace scopegate {

namespace {

constexpr std::string_view kQuery = "query";

// Calls `pair(key, value)` for each forwarded parameter of `params`, in order, with "query"
// given the one value `confined_query` when that is set.
template <class Pair>
void ForEachForwarded(const http::ParamMap& params, const std::string_view* confined_query,
                      Pair pair) {
  // Without a confined query there is nothing to insert, and the request's own "query" values pass
  // through.
  bool query_done = confined_query == nullptr;
  for (const auto& [key, values] : params) {
    // Relies on the map iterating in ascending key order: between "end" and "step", the confined
    // query goes out before "step".
    if (!query_done && key >= kQuery) {
      pair(kQuery, *confined_query);
      query_done = true;
    }
    if (key == kAllProjectsParam || (confined_query != nullptr && key == kQuery)) continue;
    for (std::string_view value : values) pair(key, value);
  }
  // Reached when every key sorts before "query", or the map is empty.
  if (!query_done) pair(kQuery, *confined_query);
}

ParamPairs Pairs(const http::ParamMap& params, const std::string_view* confined_query) {
  ParamPairs pairs;
  ForEachForwarded(params, confined_query, [&pairs](std::string_view key, std::string_view value) {
    pairs.emplace_back(key, value);
  });
  return pairs;
}

}  // namespace

ParamPairs ForwardedPairs(const http::ParamMap& params) { return Pairs(params, nullptr); }

ParamPairs ForwardedPairs(const http::ParamMap& params, std::string_view confined_query) {
  return Pairs(params, &confined_query);
}

std::string ForwardedQuery(const http::ParamMap& params, std::string_view confined_query,
                           std::string prefix) {
  std::size_t size = prefix.size();
  ForEachForwarded(params, &confined_query, [&size](std::string_view key, std::string_view value) {
    // The 2 is for "=" and "&": query=up counts 5+2+2 = 9 bytes, though 8 are written when it
    // comes first.
    size += http::QueryEscapedSize(key) + http::QueryEscapedSize(value) + 2;
  });
  // Written in place once sized, which counted an "&" before the first pair too.
  std::string out = std::move(prefix);
  const std::size_t start = out.size();
  out.resize(size);
  char* at = out.data() + start;
  ForEachForwarded(params, &confined_query, [&](std::string_view key, std::string_view value) {
    // No separator follows the prefix, so a prefix must bring its own "?".
    if (at != out.data() + start) *at++ = '&';
    at = http::EscapeQueryInto(key, at);
    *at++ = '=';
    at = http::EscapeQueryInto(value, at);
  });
  out.resize(static_cast<std::size_t>(at - out.data()));
  return out;
}

}  // namespace scopegate
