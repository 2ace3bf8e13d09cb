#include "src/gateway/backend_client.h"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/url/parse.hpp>

#include "src/common/clean_path.h"
#include "src/common/version.h"

namespace scopegate {

namespace {

http::ClientOptions BackendOptions() {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.proxy_from_environment = true;
  o.redirects_always_get = false;
  o.max_idle_per_host = 2;
  o.max_header_bytes = 10 * 1024 * 1024;
  o.user_agent = UserAgent();
  return o;
}

// Boost.URL reads "host:abc" as a host followed by a relative path; Go, like every user of
// such an address, takes the text after the last colon of the authority as the port.
std::optional<std::string> InvalidPort(std::string_view url_text) {
  std::string_view rest = url_text.substr(url_text.find("//") + 2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return std::nullopt;
  }
  std::string_view port = authority.substr(colon);
  if (port.find_first_not_of("0123456789", 1) == std::string_view::npos) return std::nullopt;
  return std::string(port);
}

}  // namespace

BackendClient::BackendClient(boost::urls::url base, std::unique_ptr<http::Client> client)
    : base_(std::move(base)), client_(std::move(client)) {}

Result<std::unique_ptr<BackendClient>> BackendClient::New(std::string_view prometheus_address) {
  std::string text = "http://" + std::string(prometheus_address);
  if (auto port = InvalidPort(text)) {
    return Failure{"parse \"" + text + "\": invalid port \"" + *port + "\" after host"};
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return Failure{"parse \"" + text + "\": " + parsed.error().message()};
  }
  boost::urls::url base = *parsed;
  std::string path = base.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  base.set_path(path);
  return std::unique_ptr<BackendClient>(
      new BackendClient(std::move(base), http::Client::New(BackendOptions())));
}

boost::urls::url BackendClient::endpointUrl(std::string_view path) const {
  boost::urls::url u = base_;
  u.set_path(CleanPath(std::string(base_.path()) + "/" + std::string(path)));
  return u;
}

boost::asio::awaitable<Result<BackendClient::Answer>> BackendClient::exchange(
    http::ClientRequest request) const {
  auto response = co_await client_->Exchange(std::move(request));
  if (!response.ok()) co_return response.failure();
  if (response->body_failure) co_return Failure{*response->body_failure};
  co_return Answer{response->status, std::move(response->body)};
}

}  // namespace scopegate
