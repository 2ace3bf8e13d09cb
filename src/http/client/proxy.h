// ProxySelector: which HTTP proxy, if any, carries a request to a given URL, decided from
// the proxy variables of the environment the way Go's ProxyFromEnvironment decides.
//
// HTTP_PROXY (else http_proxy) names the proxy for http URLs; a value without a scheme means
// http. https URLs always go directly. NO_PROXY (else no_proxy) is a comma-separated list
// of exceptions: "*" (every host), an IP address or a CIDR range, a domain name (matching
// itself and its subdomains), ".domain" or "*.domain" (subdomains only); an IP address or a
// name may carry ":port" to match only that port. "localhost" and loopback addresses are
// never proxied.
//
// Thread safety: immutable after construction; For may be called from any thread.
#ifndef SCOPEGATE_HTTP_CLIENT_PROXY_H_
#define SCOPEGATE_HTTP_CLIENT_PROXY_H_

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "src/common/result.h"

namespace scopegate::http {

// The raw values of the proxy variables.
struct ProxyEnvironment {
  std::string http_proxy;
  std::string no_proxy;

  // HTTP_PROXY else http_proxy, NO_PROXY else no_proxy (the first that is not empty).
  static ProxyEnvironment FromProcess();
};

class ProxySelector {
 public:
  explicit ProxySelector(const ProxyEnvironment& env);

  // The proxy for `target` (an http or https URL), nothing for a direct connection, or a
  // failure when the proxy variable cannot be used ("invalid proxy address ...").
  Result<std::optional<boost::urls::url>> For(boost::urls::url_view target) const;

 private:
  // One NO_PROXY entry: an address range, or a name suffix.
  struct Rule {
    bool is_range = false;
    boost::asio::ip::address network;  // is_range: the first address of the range...
    unsigned prefix_bits = 0;          // ...and how many leading bits must match
    std::string suffix;                // otherwise: ".domain"
    bool matches_bare = false;         // "domain" itself matches too
    std::string port;                  // empty: any port
  };

  bool Bypass(const std::string& host, const std::string& port) const;

  std::string http_proxy_;
  bool bypass_all_ = false;
  std::vector<Rule> rules_;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_CLIENT_PROXY_H_
