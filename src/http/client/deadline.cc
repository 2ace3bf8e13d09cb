/*
 * Keeps one abort action and one timer for the step of an exchange in progress. Watch stores the
 * action, arms the timer for whichever limit ends first, and hands back a Step whose destruction
 * disarms both. The timer and cancellation handlers hold the shared state by shared_ptr and
 * compare generations, so one that outlives its step does nothing. Steps must not overlap, since
 * there is a single abort slot.
 */
#include "src/http/client/deadline.h"

#include <algorithm>
#include <utility>

namespace scopegate::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct ClientDeadline::Shared {
  std::function<void()> abort;  // of the step in progress; empty between steps
  unsigned generation = 0;      // tells a stale timer completion from the current one
  bool overall_expired = false;
  bool step_expired = false;
};

ClientDeadline::ClientDeadline(const asio::any_io_executor& executor,
                               asio::cancellation_state cancellation,
                               std::optional<Duration> overall)
    : executor_(executor), cancellation_(cancellation), watch_(std::make_shared<Shared>()) {
  if (overall) overall_end_ = Clock::now() + *overall;
}

ClientDeadline::~ClientDeadline() {
  if (timer_) timer_->cancel();
}

ClientDeadline::Step::~Step() {
  d_->watch_->abort = nullptr;
  // cancel() cannot recall a timer completion already queued with success; the new generation
  // makes that one return early.
  ++d_->watch_->generation;
  if (d_->timer_) d_->timer_->cancel();
}

ClientDeadline::Step ClientDeadline::Watch(std::function<void()> abort,
                                           std::optional<Duration> step_limit, bool on_cancel) {
  Shared& w = *watch_;
  w.abort = std::move(abort);
  w.step_expired = false;
  unsigned generation = ++w.generation;
  if (on_cancel && cancellation_.slot().is_connected()) {
    // Cleared by the awaitable machinery when the awaited operation completes.
    cancellation_.slot().assign([watch = watch_, generation](asio::cancellation_type) {
      if (watch->generation == generation && watch->abort) watch->abort();
    });
  }
  std::optional<Clock::time_point> end = overall_end_;
  bool step_first = false;
  if (step_limit) {
    Clock::time_point step_end = Clock::now() + *step_limit;
    // A tie goes to the overall limit. With 3 s left overall, a step limit of 10 s leaves
    // step_first false.
    if (!end || step_end < *end) {
      end = step_end;
      step_first = true;
    }
  }
  if (!end) return Step(this);
  if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(executor_);
  timer_->expires_at(*end);
  timer_->async_wait([watch = watch_, generation, step_first](boost::system::error_code ec) {
    if (ec || watch->generation != generation) return;
    if (step_first) {
      watch->step_expired = true;
    } else {
      watch->overall_expired = true;
    }
    if (watch->abort) watch->abort();
  });
  return Step(this);
}

std::optional<std::string> ClientDeadline::Interruption() const {
  if (cancellation_.cancelled() != asio::cancellation_type::none) return "context canceled";
  // The clock is read as well because the limit can pass between steps, when no wait is pending to
  // set the flag.
  if (watch_->overall_expired || (overall_end_ && Clock::now() >= *overall_end_)) {
    return "context deadline exceeded";
  }
  return std::nullopt;
}

bool ClientDeadline::step_expired() const { return watch_->step_expired; }

}  // namespace scopegate::http
