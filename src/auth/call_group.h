// CallGroup: collapses concurrent validations of one credential. The first caller for a key
// becomes its leader and runs the validation; callers that come while it runs wait for it
// and all receive the leader's result, failures included. A caller that comes after the
// leader has published starts afresh.
//
// Thread safety: safe for concurrent use from coroutines on any number of io_context
// threads. One mutex guards the map of calls in flight and is never held across a
// suspension. Waiters suspend (no thread is parked) and are resumed on their own executor.
#ifndef SCOPEGATE_AUTH_CALL_GROUP_H_
#define SCOPEGATE_AUTH_CALL_GROUP_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "src/auth/auth_result.h"

namespace scopegate {

class CallGroup {
 public:
  using Fn = std::function<boost::asio::awaitable<authResult>()>;

  CallGroup();
  ~CallGroup();

  CallGroup(const CallGroup&) = delete;
  CallGroup& operator=(const CallGroup&) = delete;

  // Runs `fn` as the leader for `key`, or, while another caller leads for `key`, waits for
  // that leader's result and gives it. Never throws: should `fn` throw, or the leader be
  // destroyed before it finishes, the leader and every waiter get 500.
  //
  // A waiter stays until its leader publishes, even when its own request is cancelled; the
  // leader's validation is bounded in time, so the wait is too. A waiter already cancelled
  // before it starts to wait gets 500 at once.
  boost::asio::awaitable<authResult> Do(const std::string& key, Fn fn);

 private:
  struct Call;
  class Leadership;

  boost::asio::awaitable<authResult> Wait(std::shared_ptr<Call> call);
  void Publish(const std::string& key, const std::shared_ptr<Call>& call, const authResult& r);

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;  // guarded by mu_
};

}  // namespace scopegate

#endif  // SCOPEGATE_AUTH_CALL_GROUP_H_
