#include "src/gateway/backend_target.h"

#include <array>

#include <boost/beast/core/string.hpp>

#include "src/common/blanks.h"
#include "src/common/parse_url.h"
#include "src/frame/quote.h"
#include "src/http/client/request.h"

namespace scopegate {

namespace {

// The fields the client writes for every request, which a configured header must not
// replace or repeat.
constexpr std::array<std::string_view, 5> kOwnFields = {
    "Host", "Content-Length", "Accept-Encoding", "Connection", "Transfer-Encoding"};

// The authority of a URL's text: between "//" and the next "/", "?" or "#".
std::string_view authority(std::string_view text) {
  const std::size_t start = text.find("//");
  if (start == std::string_view::npos) return {};
  std::string_view rest = text.substr(start + 2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

void dropFinalSlashes(boost::urls::url& u) {
  std::string path = u.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.set_path(path);
}

// The text two targets are compared by: origin and path prefix.
std::string identity(const BackendTarget& t) {
  return http::Origin(t.base) + std::string(t.base.encoded_path());
}

}  // namespace

Result<BackendTarget> TargetOfAddress(std::string_view address) {
  auto parsed = ParseUrl("http://" + std::string(address));
  if (!parsed.ok()) return parsed.failure();
  BackendTarget t{std::move(*parsed), {}};
  dropFinalSlashes(t.base);
  return t;
}

Result<BackendTarget> TargetOfUrl(std::string_view flag, std::string_view text) {
  const std::string name(flag);
  // Checked before parsing, whose failure would quote the text with its password.
  if (authority(text).find('@') != std::string_view::npos) {
    return Failure{name + ": a URL with user information is not accepted; send credentials "
                          "with --prometheus-header"};
  }
  const std::string quoted = name + " " + Quote(text);
  // "host:port" would read as the scheme "host"; it is the commonest slip.
  const std::size_t scheme_end = text.find("://");
  const std::string_view scheme =
      text.substr(0, scheme_end == std::string_view::npos ? 0 : scheme_end);
  if (!boost::beast::iequals(scheme, "http") && !boost::beast::iequals(scheme, "https")) {
    return Failure{quoted + ": the scheme must be http or https"};
  }
  auto parsed = ParseUrl(text);
  if (!parsed.ok()) return parsed.failure();
  const boost::urls::url& u = *parsed;
  if (!u.has_authority() || u.host().empty()) return Failure{quoted + ": the URL names no host"};
  if (u.has_query()) return Failure{quoted + ": a URL with a query is not accepted"};
  if (u.has_fragment()) return Failure{quoted + ": a URL with a fragment is not accepted"};
  BackendTarget t{*parsed, {}};
  t.base.normalize_scheme();
  dropFinalSlashes(t.base);
  return t;
}

Result<std::pair<std::string, std::string>> ParseBackendHeader(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return Failure{"prometheus-header: expected \"Name: value\""};
  }
  const std::string_view name = text.substr(0, colon);
  const std::string_view value = text.substr(colon + 1);
  if (!http::ValidFieldName(name)) {
    return Failure{"prometheus-header: " + Quote(name) + " is not a header name"};
  }
  for (std::string_view own : kOwnFields) {
    if (boost::beast::iequals(name, own)) {
      return Failure{"prometheus-header " + Quote(name) + ": Scopegate sets this field itself"};
    }
  }
  if (!http::ValidFieldValue(value)) {
    return Failure{"prometheus-header " + Quote(name) +
                   ": the value holds a line break or another control character"};
  }
  return std::pair<std::string, std::string>(std::string(name), std::string(TrimBlanks(value)));
}

Result<std::vector<BackendTarget>> BackendTargets(const Config& cfg) {
  auto primary = cfg.PrometheusUrl.empty() ? TargetOfAddress(cfg.PrometheusAddress)
                                           : TargetOfUrl("prometheus-url", cfg.PrometheusUrl);
  if (!primary.ok()) return primary.failure();
  for (const std::string& text : cfg.PrometheusHeaders) {
    auto header = ParseBackendHeader(text);
    if (!header.ok()) return header.failure();
    primary->headers.push_back(std::move(*header));
  }
  std::vector<BackendTarget> targets{std::move(*primary)};
  if (!cfg.PrometheusFallbackUrl.empty()) {
    auto fallback = TargetOfUrl("prometheus-fallback-url", cfg.PrometheusFallbackUrl);
    if (!fallback.ok()) return fallback.failure();
    if (identity(*fallback) == identity(targets.front())) {
      return Failure{"prometheus-fallback-url " + Quote(cfg.PrometheusFallbackUrl) +
                     ": the fallback is the primary backend"};
    }
    fallback->headers = targets.front().headers;
    targets.push_back(std::move(*fallback));
  }
  return targets;
}

}  // namespace scopegate
