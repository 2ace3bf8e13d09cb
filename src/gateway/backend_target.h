// BackendTarget: where a backend is reached (Prometheus, a replica of it, or an engine that
// speaks its query API) and the static headers every request to it carries, read from the
// command line: "--prometheus-address" (host and port, plain HTTP), or "--prometheus-url"
// (http or https, host, port, path prefix), "--prometheus-header" and
// "--prometheus-fallback-url".
//
// A failure is one line for the start-up failure message. It may quote a URL or a header
// name, never a header value, and never a URL that holds user information.
//
// Thread safety: plain values and pure functions.
#ifndef SCOPEGATE_GATEWAY_BACKEND_TARGET_H_
#define SCOPEGATE_GATEWAY_BACKEND_TARGET_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "src/common/result.h"
#include "src/frame/config.h"

namespace scopegate {

struct BackendTarget {
  boost::urls::url base;  // scheme, authority and path prefix; the path without a final "/"
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
};

// The target of "http://" followed by `address` (host and port, maybe a path); fails with
// the URL parser's message.
Result<BackendTarget> TargetOfAddress(std::string_view address);

// The target of the URL `text` given to the flag `flag`: http or https, a host, and no user
// information, query or fragment.
Result<BackendTarget> TargetOfUrl(std::string_view flag, std::string_view text);

// The name and value of a "Name: value" header (blanks around the value dropped). Refuses a
// name that is not a header token, a value with a line break or another control character,
// and the fields Scopegate sets itself (Host, Content-Length, Accept-Encoding, Connection,
// Transfer-Encoding).
Result<std::pair<std::string, std::string>> ParseBackendHeader(std::string_view text);

// The backends `cfg` names: the primary (its URL, else its address) with the headers, then
// the fallback, when given, with the same headers. Refuses a fallback that is the primary.
Result<std::vector<BackendTarget>> BackendTargets(const Config& cfg);

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_BACKEND_TARGET_H_
