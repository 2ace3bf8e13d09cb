#include "src/auth/call_group.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace scopegate {

namespace asio = boost::asio;

namespace {

authResult InternalError(std::string cause) {
  return authResult{std::nullopt, Error{500, Failure{std::move(cause)}}};
}

}  // namespace

// A waiter's completion handler, with its executor kept busy until the result arrives so
// that the waiter's io_context does not run out of work while it waits.
struct Waiter {
  asio::any_io_executor work;
  asio::any_completion_handler<void(authResult)> handler;
};

struct CallGroup::Call {
  std::optional<authResult> result;  // guarded by the group's mu_
  std::vector<Waiter> waiters;       // guarded by the group's mu_
};

// The leader's duty to publish: when the leader's frame goes away without publishing (its
// coroutine destroyed while suspended), the waiters get 500 instead of waiting forever.
class CallGroup::Leadership {
 public:
  Leadership(CallGroup& group, std::string key, std::shared_ptr<Call> call)
      : group_(group), key_(std::move(key)), call_(std::move(call)) {}
  ~Leadership() {
    if (!published_) group_.Publish(key_, call_, InternalError("validation abandoned"));
  }
  Leadership(const Leadership&) = delete;
  Leadership& operator=(const Leadership&) = delete;

  void Publish(const authResult& r) {
    published_ = true;
    group_.Publish(key_, call_, r);
  }

 private:
  CallGroup& group_;
  const std::string key_;  // a copy: the caller's key may go first when frames unwind
  std::shared_ptr<Call> call_;
  bool published_ = false;
};

CallGroup::CallGroup() = default;
CallGroup::~CallGroup() = default;

asio::awaitable<authResult> CallGroup::Do(const std::string& key, Fn fn) {
  std::shared_ptr<Call> call;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = calls_.try_emplace(key);
    if (inserted) it->second = std::make_shared<Call>();
    call = it->second;
    leader = inserted;
  }
  if (!leader) {
    authResult waited = co_await Wait(std::move(call));
    co_return waited;
  }
  Leadership leadership(*this, key, call);
  authResult result;
  try {
    result = co_await fn();
  } catch (const std::exception& e) {
    result = InternalError(e.what());
  }
  leadership.Publish(result);
  co_return result;
}

asio::awaitable<authResult> CallGroup::Wait(std::shared_ptr<Call> call) {
  auto enqueue = [this, call](auto handler) {
    std::unique_lock lock(mu_);
    if (!call->result) {
      auto ex = asio::get_associated_executor(handler);
      call->waiters.push_back(
          Waiter{asio::prefer(ex, asio::execution::outstanding_work.tracked), std::move(handler)});
      return;
    }
    authResult r = *call->result;  // published, not yet unregistered
    lock.unlock();
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, asio::append(std::move(handler), std::move(r)));
  };
  try {
    authResult r = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(authResult)>(
        std::move(enqueue), asio::use_awaitable);
    co_return r;
  } catch (const std::exception& e) {
    // Only an already cancelled waiter gets here: the coroutine refuses to start waiting.
    co_return InternalError(e.what());
  }
}

void CallGroup::Publish(const std::string& key, const std::shared_ptr<Call>& call,
                        const authResult& r) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    call->result = r;
    waiters = std::move(call->waiters);
    call->waiters.clear();
    auto it = calls_.find(key);
    if (it != calls_.end() && it->second == call) calls_.erase(it);
  }
  for (Waiter& w : waiters) {
    asio::post(w.work, asio::append(std::move(w.handler), r));
  }
}

}  // namespace scopegate
