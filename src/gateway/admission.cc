/*
 * Lets request coroutines wait for a slot by pairing the queue's decisions with one timer per
 * waiting request. Enter registers a Waiter and suspends on its timer; Release, run when another
 * request's Slot is given up, asks the queue who starts next, and Decide records the outcome and
 * cancels that timer. The resumed coroutine then reads its outcome under the mutex.
 */
#include "src/gateway/admission.h"

#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace scopegate {

namespace asio = boost::asio;
using Clock = AdmissionQueue::Clock;

void Admission::Slot::reset() {
  // The owner is cleared first, so a second reset or the destructor does not release the slot
  // again.
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->Release(project_);
}

Admission::Admission(Limits limits, metrics::Metrics* metrics)
    : limits_(limits), metrics_(metrics), queue_(limits) {
  if (metrics_ == nullptr) return;
  // These readers take mu_, so the gauges must not be read by a thread that already holds it.
  auto read = [this](std::size_t (AdmissionQueue::*count)() const) {
    return [this, count] {
      std::lock_guard lock(mu_);
      return static_cast<double>((queue_.*count)());
    };
  };
  metrics_->EnableAdmission();
  metrics_->Watch(metrics::Gauge::kAdmissionWaiting, read(&AdmissionQueue::waiting));
  metrics_->Watch(metrics::Gauge::kAdmissionInFlight, read(&AdmissionQueue::in_flight));
  metrics_->Watch(metrics::Gauge::kAdmissionProjectsWaiting,
                  read(&AdmissionQueue::projects_waiting));
}

asio::awaitable<std::pair<Admission::Outcome, Admission::Slot>> Admission::Enter(
    std::string_view project) {
  auto executor = co_await asio::this_coro::executor;
  const Clock::time_point arrived = Clock::now();
  std::shared_ptr<Waiter> waiter;
  AdmissionQueue::Id id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    switch (queue_.Arrive(id, project, arrived)) {
      case AdmissionQueue::Arrival::kStarted:
        if (metrics_ != nullptr) metrics_->AdmissionWait(Clock::duration::zero());
        // Moving a Slot empties its source, so the temporaries destroyed here do not call Release
        // while mu_ is held.
        co_return std::pair{Outcome::kStarted, Slot(this, std::string(project))};
      case AdmissionQueue::Arrival::kRefused:
        if (metrics_ != nullptr) metrics_->AdmissionRefused(metrics::Refusal::kQueueFull);
        co_return std::pair{Outcome::kQueueFull, Slot()};
      case AdmissionQueue::Arrival::kQueued:
        break;
    }
    // Registered under the same lock as Arrive; otherwise another thread could start this id
    // before Decide can find its waiter.
    waiter = std::make_shared<Waiter>(asio::steady_timer(executor));
    waiters_.emplace(id, waiter);
  }

  // The wait ends early when the outcome is decided elsewhere or the client goes away, and at
  // the queue timeout otherwise. The queue's own clock decides whether the time is up.
  waiter->timer.expires_at(arrived + limits_.queue_timeout);
  // as_tuple delivers a cancelled wait as an error value instead of an exception, so the code
  // below runs in all cases.
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const bool client_left = cancellation.cancelled() != asio::cancellation_type::none;
  std::unique_lock lock(mu_);
  if (!waiter->outcome && !client_left) {
    // Expire can return other requests that are due as well as this one; Decide sets the outcome
    // through the shared Waiter.
    for (AdmissionQueue::Id expired : queue_.Expire(Clock::now())) {
      Decide(expired, Outcome::kQueueTimeout);
    }
  }
  if (!waiter->outcome && queue_.Leave(id)) {
    waiters_.erase(id);
    waiter->outcome = client_left ? Outcome::kLeft : Outcome::kQueueTimeout;
  }
  const Outcome outcome = waiter->outcome.value_or(Outcome::kLeft);
  // Must come before the Slot exists: its destructor locks mu_ through Release, and the mutex is
  // not recursive.
  lock.unlock();
  if (metrics_ != nullptr && outcome == Outcome::kQueueTimeout) {
    metrics_->AdmissionRefused(metrics::Refusal::kQueueTimeout);
  }
  if (outcome != Outcome::kStarted) co_return std::pair{outcome, Slot()};
  Slot slot(this, std::string(project));
  // Started just as its client went away: the slot goes to the next request at once.
  if (client_left) co_return std::pair{Outcome::kLeft, Slot()};
  if (metrics_ != nullptr) metrics_->AdmissionWait(Clock::now() - arrived);
  co_return std::pair{Outcome::kStarted, std::move(slot)};
}

void Admission::Decide(AdmissionQueue::Id id, Outcome outcome) {
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  std::shared_ptr<Waiter> waiter = std::move(it->second);
  // Removing the entry means an id is decided at most once; the moved pointer keeps the waiter
  // alive for the posted handler.
  waiters_.erase(it);
  waiter->outcome = outcome;
  // The timer belongs to the waiter's thread: its wait is ended there.
  asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

void Admission::Release(std::string_view project) {
  std::lock_guard lock(mu_);
  // Decide only posts the cancellations, so no waiting coroutine resumes inside this lock.
  for (AdmissionQueue::Id started : queue_.End(project)) Decide(started, Outcome::kStarted);
}

}  // namespace scopegate
