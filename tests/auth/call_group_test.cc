// Collapsing of concurrent validations: waiters on two io_context threads, results and
// failures shared, cancellation of the leader, a leader that disappears.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "src/auth/call_group.h"

namespace scopegate {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A success holds a project id and no error, a refusal an error and no project id, so a test can
// tell which one a caller received from the member that is set.
authResult Project(std::string p) { return authResult{std::move(p), std::nullopt}; }
authResult Refused() { return authResult{std::nullopt, Error{401, std::nullopt}}; }

// One io_context on a thread of its own, kept running until the test ends.
class Loop {
 public:
  // The guard keeps run() from returning while no handler is queued; without it the thread could
  // end before the first coroutine is spawned.
  Loop() : work_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  // stop() makes run() return even if a coroutine is still suspended. The join must come before
  // the members are destroyed, since the thread uses ctx_ and destroying a joinable std::thread
  // terminates the program.
  ~Loop() {
    work_.reset();
    ctx_.stop();
    thread_.join();
  }
  asio::io_context& ctx() { return ctx_; }
  std::thread::id id() const { return thread_.get_id(); }
  // Returns once every handler posted to this loop before the call has run.
  void Drain() {
    // Blocks the calling thread, so a call from a handler of this same loop would wait forever.
    std::promise<void> done;
    asio::post(ctx_, [&done] { done.set_value(); });
    done.get_future().wait();
  }

 private:
  // Members are built in this order, so the thread starts last and finds the context and its guard
  // ready.
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A validation that holds until released, as a slow identity service would. Returns what
// it is given, or 500 when its wait is cancelled.
struct Gate {
  // Atomics, because the test thread and the loop threads use them at the same time.
  std::atomic<bool> open{false};
  std::atomic<int> runs{0};
  std::atomic<bool> started{false};

  // The captures live in the lambda object, not in the coroutine frame, so both the returned Fn
  // and this Gate must outlive the running validation.
  CallGroup::Fn Validation(authResult result) {
    return [this, result]() -> asio::awaitable<authResult> {
      // Counts bodies that began to run, so a call that merely joined another validation leaves it
      // unchanged.
      ++runs;
      started = true;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Nothing signals a change of the flag, so it is polled. The timer suspends the coroutine
      // between looks and leaves the loop free for other handlers. A gate that is already open
      // returns without suspending.
      while (!open) {
        timer.expires_after(1ms);
        // as_tuple delivers the error as a value, so a cancelled wait becomes a 500 result instead
        // of an exception.
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return authResult{std::nullopt, Error{500, Failure{"context canceled"}}};
      }
      co_return result;
    };
  }
};

// Has no time limit: a flag that is never set hangs the test.
void WaitFor(const std::atomic<bool>& flag) {
  while (!flag) std::this_thread::sleep_for(1ms);
}

struct Outcome {
  std::promise<authResult> result;
  std::promise<std::thread::id> thread;
};

// The key and the function move into the closure, which co_spawn keeps for the coroutine's life.
// The group and the outcome are held by reference and must last until the coroutine is done with
// them.
void Spawn(Loop& loop, CallGroup& group, std::string key, CallGroup::Fn fn, Outcome& out,
           std::atomic<int>* entered = nullptr) {
  asio::co_spawn(
      loop.ctx(),
      [&group, key = std::move(key), fn = std::move(fn), &out, entered]() -> asio::awaitable<void> {
        // Counted before Do is called, so the count alone doesn't prove that the caller has
        // registered; the tests call Drain after reading it.
        if (entered) ++*entered;
        authResult r = co_await group.Do(key, fn);
        // Read after Do resumes, so it records the thread on which the caller continues.
        out.thread.set_value(std::this_thread::get_id());
        out.result.set_value(std::move(r));
      },
      asio::detached);
}

TEST(CallGroup, BurstOnTwoThreadsValidatesOnce) {
  Loop a, b;
  CallGroup group;
  Gate gate;
  Outcome leader;
  // Started alone and awaited, so this call owns the key before a waiter arrives. The waiters' own
  // validations would give "other", which makes "p1" proof of sharing.
  Spawn(a, group, "key", gate.Validation(Project("p1")), leader);
  WaitFor(gate.started);

  constexpr int kPerLoop = 20;
  std::vector<std::unique_ptr<Outcome>> waiters;
  std::atomic<int> entered{0};
  for (int i = 0; i < 2 * kPerLoop; ++i) {
    waiters.push_back(std::make_unique<Outcome>());
    Spawn(i % 2 ? b : a, group, "key", gate.Validation(Project("other")), *waiters.back(),
          &entered);
  }
  while (entered < 2 * kPerLoop) std::this_thread::sleep_for(1ms);
  a.Drain();  // each waiter enters and registers within one handler run of its loop
  b.Drain();
  // Opened after both drains; if opened sooner, a late caller could find the key free and start a
  // second run.
  gate.open = true;

  EXPECT_EQ(leader.result.get_future().get().projectId, "p1");
  for (int i = 0; i < 2 * kPerLoop; ++i) {
    EXPECT_EQ(waiters[i]->result.get_future().get().projectId, "p1");
    // Odd waiters must resume on b, although the validation finishes on a's thread.
    EXPECT_EQ(waiters[i]->thread.get_future().get(), i % 2 ? b.id() : a.id());
  }
  EXPECT_EQ(gate.runs, 1);
}

TEST(CallGroup, SeparateKeysValidateSeparately) {
  Loop a, b;
  CallGroup group;
  Gate gate1, gate2;
  Outcome o1, o2;
  Spawn(a, group, "k1", gate1.Validation(Project("p1")), o1);
  Spawn(b, group, "k2", gate2.Validation(Project("p2")), o2);
  WaitFor(gate1.started);
  WaitFor(gate2.started);  // both run at once: neither waits for the other
  gate1.open = gate2.open = true;
  EXPECT_EQ(o1.result.get_future().get().projectId, "p1");
  EXPECT_EQ(o2.result.get_future().get().projectId, "p2");
}

TEST(CallGroup, FailureReachesEveryWaiterAndIsNotKept) {
  Loop a, b;
  CallGroup group;
  Gate gate;
  Outcome leader, waiter;
  Spawn(a, group, "key", gate.Validation(Refused()), leader);
  WaitFor(gate.started);
  std::atomic<int> entered{0};
  // This validation would succeed, so a 401 here can only be the leader's.
  Spawn(b, group, "key", gate.Validation(Project("x")), waiter, &entered);
  while (entered < 1) std::this_thread::sleep_for(1ms);
  b.Drain();
  gate.open = true;
  authResult l = leader.result.get_future().get();
  authResult w = waiter.result.get_future().get();
  ASSERT_TRUE(l.err && w.err);
  EXPECT_EQ(l.err->code, 401);
  EXPECT_EQ(w.err->code, 401);
  EXPECT_FALSE(w.projectId);

  // The key is free again: the next call runs its own validation.
  Outcome next;
  // The gate is still open, so this finishes without waiting. The two runs are the leader's and
  // this one.
  Spawn(a, group, "key", gate.Validation(Project("p9")), next);
  EXPECT_EQ(next.result.get_future().get().projectId, "p9");
  EXPECT_EQ(gate.runs, 2);
}

TEST(CallGroup, CancelledLeaderGivesEveryWaiter500) {
  Loop a, b;
  CallGroup group;
  Gate gate;
  Outcome leader, waiter;
  asio::cancellation_signal cancel;
  // Spawned directly rather than through Spawn, because the completion token has to carry the
  // cancellation slot.
  asio::co_spawn(
      a.ctx(),
      [&]() -> asio::awaitable<void> {
        authResult r = co_await group.Do("key", gate.Validation(Project("p1")));
        leader.result.set_value(std::move(r));
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  WaitFor(gate.started);
  std::atomic<int> entered{0};
  Spawn(b, group, "key", gate.Validation(Project("x")), waiter, &entered);
  while (entered < 1) std::this_thread::sleep_for(1ms);
  b.Drain();
  // Posted to a's loop because a cancellation signal must not be emitted while the coroutine runs
  // on another thread.
  asio::post(a.ctx(), [&] { cancel.emit(asio::cancellation_type::terminal); });

  authResult l = leader.result.get_future().get();
  authResult w = waiter.result.get_future().get();
  ASSERT_TRUE(l.err && w.err);
  EXPECT_EQ(l.err->code, 500);
  EXPECT_EQ(w.err->code, 500);
  // The waiter gets the leader's own failure, whether the cancellation reached the
  // validation's exchange or the leader's next co_await first.
  ASSERT_TRUE(l.err->e && w.err->e);
  EXPECT_EQ(w.err->e->message, l.err->e->message);
}

TEST(CallGroup, ThrowingValidationGives500) {
  Loop a;
  CallGroup group;
  Outcome o;
  Spawn(
      a, group, "key",
      []() -> asio::awaitable<authResult> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine; without it the exception would leave
        // the call itself rather than the awaited operation.
        co_return Project("never");
      },
      o);
  authResult r = o.result.get_future().get();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->code, 500);
  EXPECT_EQ(r.err->e->message, "boom");
}

TEST(CallGroup, LeaderDestroyedMidwayReleasesWaiters) {
  Loop b;
  CallGroup group;
  Gate gate;
  Outcome waiter;
  // Has no thread of its own, so the test decides how far the leader gets and can destroy it while
  // suspended.
  auto a = std::make_unique<asio::io_context>();
  asio::co_spawn(
      *a,
      [&]() -> asio::awaitable<void> { co_await group.Do("key", gate.Validation(Project("p1"))); },
      asio::detached);
  a->run_one();  // the leader registers, starts validating and suspends
  ASSERT_TRUE(gate.started);
  std::atomic<int> entered{0};
  Spawn(b, group, "key", gate.Validation(Project("x")), waiter, &entered);
  while (entered < 1) std::this_thread::sleep_for(1ms);
  b.Drain();
  // Destroying the context destroys its pending handlers and the coroutine frames they own. The
  // waiter must then be answered, or the get() below would block forever.
  a.reset();  // destroys the suspended leader
  authResult w = waiter.result.get_future().get();
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->code, 500);
}

}  // namespace
}  // namespace scopegate
