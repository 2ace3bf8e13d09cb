// Proxy selection from the environment's values.
#include "src/http/client/proxy.h"

#include <string>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace scopegate::http {
namespace {

// The proxy chosen for `target`, "direct", or "failure: ...".
std::string Choose(const std::string& http_proxy, const std::string& no_proxy,
                   const std::string& target) {
  // The selector is built straight from the two strings, so a row of the table depends on neither
  // the process environment nor an earlier row.
  ProxySelector selector(ProxyEnvironment{http_proxy, no_proxy});
  // The parse result is dereferenced unchecked, so `target` must be an absolute URI. The view it
  // yields points into `target`, which lives until the call returns.
  auto r = selector.For(*boost::urls::parse_uri(target));
  // The error is tested first, because the optional inside `r` may be read only on success; an
  // empty optional is a valid answer.
  if (!r.ok()) return "failure: " + r.error();
  if (!r->has_value()) return "direct";
  return std::string((*r)->buffer());
}

TEST(ProxySelectorTest, ChoosesByUrlAndExceptions) {
  struct Case {
    const char* http_proxy;
    const char* no_proxy;
    const char* target;
    const char* want;
  };
  // A proxy value without a scheme is read as http, and an https target goes direct although a
  // proxy is set. The exception `example.com` covers the domain and its subdomains but not
  // badexample.com, while `.example.com` covers subdomains alone. A port in an exception must
  // equal the target's port, with 80 filled in for http: `prom:80` matches a target that names no
  // port.
  const Case cases[] = {
      {"", "", "http://prom:9090/", "direct"},
      {"http://px:3128", "", "http://prom:9090/", "http://px:3128"},
      {"px:3128", "", "http://prom:9090/", "http://px:3128"},
      {"10.1.1.1:3128", "", "http://prom:9090/", "http://10.1.1.1:3128"},
      {"http://user:pw@px:3128", "", "http://prom/", "http://user:pw@px:3128"},
      {"http://px:3128", "", "https://keystone:5000/", "direct"},
      // Never for localhost or loopback, whatever NO_PROXY says.
      {"http://px:3128", "", "http://localhost:9090/", "direct"},
      {"http://px:3128", "", "http://127.0.0.1:9090/", "direct"},
      {"http://px:3128", "", "http://127.9.9.9/", "direct"},
      {"http://px:3128", "", "http://[::1]:9090/", "direct"},
      // Exceptions.
      {"http://px:3128", "*", "http://prom:9090/", "direct"},
      {"http://px:3128", "prom", "http://prom:9090/", "direct"},
      {"http://px:3128", "other, PROM ", "http://prom:9090/", "direct"},
      {"http://px:3128", "example.com", "http://prom.example.com/", "direct"},
      {"http://px:3128", "example.com", "http://example.com/", "direct"},
      {"http://px:3128", "example.com", "http://badexample.com/", "http://px:3128"},
      {"http://px:3128", ".example.com", "http://example.com/", "http://px:3128"},
      {"http://px:3128", ".example.com", "http://a.example.com/", "direct"},
      {"http://px:3128", "*.example.com", "http://a.example.com/", "direct"},
      {"http://px:3128", "prom:9090", "http://prom:9090/", "direct"},
      {"http://px:3128", "prom:9091", "http://prom:9090/", "http://px:3128"},
      {"http://px:3128", "prom:80", "http://prom/", "direct"},
      {"http://px:3128", "10.0.0.0/8", "http://10.2.3.4:9090/", "direct"},
      {"http://px:3128", "10.0.0.0/8", "http://11.2.3.4:9090/", "http://px:3128"},
      {"http://px:3128", "10.2.3.4", "http://10.2.3.4:9090/", "direct"},
      {"http://px:3128", "10.2.3.4:9091", "http://10.2.3.4:9090/", "http://px:3128"},
      {"http://px:3128", "fd00::/8", "http://[fd00::5]:9090/", "direct"},
      {"http://px:3128", "[fd00::5]:9090", "http://[fd00::5]:9090/", "direct"},
      {"http://px:3128", ":9090", "http://prom:9090/", "http://px:3128"},
      // Unusable proxy values.
      {"socks5://px:1080", "", "http://prom/", "failure: invalid proxy address: unsupported scheme \"socks5\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Choose(c.http_proxy, c.no_proxy, c.target), c.want)
        << "HTTP_PROXY=" << c.http_proxy << " NO_PROXY=" << c.no_proxy << " " << c.target;
  }
}

TEST(ProxySelectorTest, EnvironmentPrefersUpperCaseNames) {
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  // A NO_PROXY inherited from the shell would hide the lower-case value that the check below
  // expects.
  unsetenv("NO_PROXY");
  setenv("no_proxy", "prom", 1);
  ProxyEnvironment env = ProxyEnvironment::FromProcess();
  EXPECT_EQ(env.http_proxy, "http://upper:1");
  EXPECT_EQ(env.no_proxy, "prom");
  // With the upper-case name gone the lower-case one is used, so each call to FromProcess has to
  // read the environment anew.
  unsetenv("HTTP_PROXY");
  EXPECT_EQ(ProxyEnvironment::FromProcess().http_proxy, "http://lower:1");
  // The environment belongs to the whole process, so the names set here are removed before other
  // tests run.
  unsetenv("http_proxy");
  unsetenv("no_proxy");
}

}  // namespace
}  // namespace scopegate::http
