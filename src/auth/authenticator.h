// Authenticator: the authentication stage of every query request. It reads the request's
// credential, finds the caller's project in the token cache or by asking an identity
// service (Keystone for tokens longer than 100 bytes, the session backend otherwise),
// grants all projects to an administrator who asks for them, and remembers the decision
// for CacheItemTTL seconds. Concurrent validations of one credential run once. It counts
// cache hits and misses, validations and collapsed requests in Scopegate's metrics.
//
// Thread safety: one Authenticator serves every worker thread; authenticate may run on any
// number of io_context threads at once. It keeps no state of its own beyond references to
// the shared, self-synchronising cache, call group, client, logger and metrics.
#ifndef SCOPEGATE_AUTH_AUTHENTICATOR_H_
#define SCOPEGATE_AUTH_AUTHENTICATOR_H_

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "src/auth/auth_result.h"
#include "src/auth/call_group.h"
#include "src/auth/credential.h"
#include "src/auth/token_cache.h"
#include "src/common/result.h"
#include "src/frame/config.h"
#include "src/frame/logger.h"
#include "src/http/client/client.h"
#include "src/metrics/metrics.h"

namespace scopegate {

class Authenticator {
 public:
  // Every argument must outlive the Authenticator; cfg is read, never written.
  Authenticator(const Config& cfg, http::Client& identity_client, TokenCache& tokens,
                CallGroup& group, Logger& logger, metrics::Metrics& metrics);

  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // The project id to confine the request to (empty text: all projects), or an Error: 401
  // for a missing or refused credential, 500 with the cause when the identity service
  // cannot be asked. `all_projects_param` gives the first value of the request parameter
  // "all_projects"; it is called only when a validation has found a project. Never throws.
  //
  // A validation is bound to the calling coroutine's cancellation: when the client goes,
  // the exchange is abandoned and the request and all that wait for it get 500.
  boost::asio::awaitable<authResult> authenticate(const boost::beast::http::fields& headers,
                                                  std::function<std::string()> all_projects_param);

 private:
  boost::asio::awaitable<authResult> validate(const Credential& credential,
                                              const std::function<std::string()>& all_projects);
  boost::asio::awaitable<authResult> ask(const Credential& credential,
                                         const std::function<std::string()>& all_projects);
  Result<http::ClientRequest> validationRequest(const Credential& credential) const;

  const Config& cfg_;
  http::Client& client_;
  TokenCache& tokens_;
  CallGroup& group_;
  Logger& logger_;
  metrics::Metrics& metrics_;
};

}  // namespace scopegate

#endif  // SCOPEGATE_AUTH_AUTHENTICATOR_H_
