#include "src/auth/authenticator.h"

#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/verb.hpp>

#include "src/auth/scope.h"
#include "src/auth/session.h"
#include "src/auth/token.h"
#include "src/common/parse_url.h"
#include "src/http/client/request.h"

namespace scopegate {

namespace {

namespace asio = boost::asio;

authResult Granted(std::string projectId) { return authResult{std::move(projectId), std::nullopt}; }
authResult Refused() { return authResult{std::nullopt, Error{401, std::nullopt}}; }
authResult Failed(Failure cause) { return authResult{std::nullopt, Error{500, std::move(cause)}}; }

// The texts of "all_projects" that count as true; anything else, blanks included, is false.
bool IsTrue(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  for (std::string_view t : kTrue) {
    if (value == t) return true;
  }
  return false;
}

// The session cookie as the identity services receive it: a value with a blank or a comma
// goes in double quotes, an empty one leaves the name and the equals sign alone.
std::string SessionCookieHeader(const std::string& value) {
  if (value.find_first_of(" ,") != std::string::npos) return "session=\"" + value + "\"";
  return "session=" + value;
}

// The decision a document makes: its project, or all projects for an administrator who
// asks for them; refused when it names no project.
authResult Decide(const Scope& document, const std::function<std::string()>& all_projects) {
  std::optional<std::string> project = document.GetProjectId();
  if (!project) return Refused();
  if (IsTrue(all_projects()) && document.IsAdmin()) project->clear();
  return Granted(std::move(*project));
}

metrics::Validation ValidationOutcome(const authResult& decision) {
  if (decision.projectId) return metrics::Validation::kGranted;
  return decision.err->code == 401 ? metrics::Validation::kRefused : metrics::Validation::kFailed;
}

}  // namespace

Authenticator::Authenticator(const Config& cfg, http::Client& identity_client, TokenCache& tokens,
                             CallGroup& group, Logger& logger, metrics::Metrics& metrics)
    : cfg_(cfg),
      client_(identity_client),
      tokens_(tokens),
      group_(group),
      logger_(logger),
      metrics_(metrics) {}

asio::awaitable<authResult> Authenticator::authenticate(
    const boost::beast::http::fields& headers, std::function<std::string()> all_projects_param) {
  const std::optional<Credential> credential = ReadCredential(headers);
  if (!credential) co_return Refused();
  // A live entry is the answer the call group's leader would give as well, so a hit is
  // served before the group: the common path then takes no lock that all requests share.
  std::optional<TokenCache::Entry> hit = tokens_.Lookup(credential->cache_key);
  if (hit && !hit->expired) {
    metrics_.TokenCacheHit();
    co_return Granted(std::move(hit->value));
  }
  metrics_.TokenCacheMiss();
  bool led = false;  // the group calls the validation only in the caller that leads
  authResult result = co_await group_.Do(credential->cache_key, [&]() {
    led = true;
    return validate(*credential, all_projects_param);
  });
  if (!led) metrics_.CollapsedWait();
  co_return result;
}

asio::awaitable<authResult> Authenticator::validate(
    const Credential& credential, const std::function<std::string()>& all_projects) {
  std::optional<TokenCache::Entry> entry = tokens_.Lookup(credential.cache_key);
  if (entry && !entry->expired) co_return Granted(std::move(entry->value));
  if (entry) {
    tokens_.Remove(credential.cache_key);
    metrics_.TokenCacheExpiration();
  }

  const auto start = std::chrono::steady_clock::now();
  authResult decision = co_await ask(credential, all_projects);
  metrics_.IdentityValidation(
      credential.keystone ? metrics::Service::kKeystone : metrics::Service::kSession,
      ValidationOutcome(decision), std::chrono::steady_clock::now() - start);
  if (decision.projectId) {
    metrics_.TokenCacheEvictions(tokens_.Store(credential.cache_key, *decision.projectId,
                                               std::chrono::seconds(cfg_.CacheItemTTL)));
  }
  co_return decision;
}

asio::awaitable<authResult> Authenticator::ask(const Credential& credential,
                                               const std::function<std::string()>& all_projects) {
  logger_.Debug("msg", "Validate token");
  Result<http::ClientRequest> request = validationRequest(credential);
  if (!request.ok()) {
    logger_.Error("err", request.error());
    co_return Failed(request.failure());
  }
  const http::RequestUrl url = request->url;  // shares the text: for a failure's message
  Result<http::ClientResponse> answer = co_await client_.Exchange(std::move(*request));
  if (!answer.ok()) {
    logger_.Error("err", answer.error());
    co_return Failed(answer.failure());
  }
  if (answer->status != 200) co_return Refused();
  // A body cut short because the client went away is a cancelled exchange, whenever the
  // cancellation came: decoded, the few bytes read would refuse a valid credential for
  // every request collapsed onto this one.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (answer->body_failure && cancellation.cancelled() != asio::cancellation_type::none) {
    Failure cancelled{"Get " + http::Quote(http::Redacted(url.view())) + ": " +
                      *answer->body_failure};
    logger_.Error("err", cancelled.message);
    co_return Failed(std::move(cancelled));
  }
  // A body cut short otherwise (by the time limit, say) is decoded for what it holds.
  logger_.InfoBytes("msg", answer->body);

  co_return credential.keystone ? Decide(DecodeToken(answer->body), all_projects)
                               : Decide(DecodeSession(answer->body), all_projects);
}

Result<http::ClientRequest> Authenticator::validationRequest(const Credential& credential) const {
  const std::string url = credential.keystone
                              ? "https://" + cfg_.KeystoneAddress + cfg_.KeystoneAuthUrl
                              : cfg_.BackendAuthUrl;
  auto parsed = ParseUrl(url);
  if (!parsed.ok()) return parsed.failure();
  http::ClientRequest request;
  request.method = boost::beast::http::verb::get;
  request.url = http::RequestUrl(*parsed);
  request.headers.set("X-Auth-Token", credential.token);
  request.headers.set("X-Subject-Token", credential.token);
  request.headers.set(boost::beast::http::field::cookie,
                      SessionCookieHeader(credential.session_cookie));
  return request;
}

}  // namespace scopegate
