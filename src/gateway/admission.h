// Admission: per-project admission of the requests forwarded to Prometheus (the
// "project-fairness" feature), process-wide across the worker threads. It keeps the
// AdmissionQueue (admission_queue.h) that decides which requests start and in which order,
// and makes the requests that may not start wait on their own threads: a waiting request's
// coroutine is resumed, on its own executor, when its turn comes, when it has waited the
// queue timeout, or when its client goes away (a terminal cancellation of the coroutine),
// which takes it out of the queue at once.
//
// Thread safety: Enter may be called from coroutines on any number of threads at once; one
// mutex guards the queue and is never held across a suspension. A Slot may be released on
// any thread.
#ifndef SCOPEGATE_GATEWAY_ADMISSION_H_
#define SCOPEGATE_GATEWAY_ADMISSION_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "src/gateway/admission_queue.h"
#include "src/metrics/metrics.h"

namespace scopegate {

class Admission {
 public:
  using Limits = AdmissionQueue::Limits;

  // How a request's wait for admission ended.
  enum class Outcome {
    kStarted,       // it holds a slot
    kQueueFull,     // refused at once: its project's queue was full
    kQueueTimeout,  // it waited the queue timeout
    kLeft,          // its client went away
  };

  // A started request's slot, given back (and the next waiting request started) when the
  // Slot is destroyed or reset. Movable; an empty Slot holds nothing.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), project_(std::move(other.project_)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        project_ = std::move(other.project_);
      }
      return *this;
    }
    ~Slot() { reset(); }
    void reset();

   private:
    friend class Admission;
    Slot(Admission* owner, std::string project) : owner_(owner), project_(std::move(project)) {}
    Admission* owner_ = nullptr;
    std::string project_;
  };

  // `metrics`, when given, counts the refusals and wait times and reads the gauges; it must
  // outlive the admission.
  Admission(Limits limits, metrics::Metrics* metrics);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Waits until a request of `project` may start, and gives the outcome with, when it
  // started, its slot. Requires the admission to outlive the returned Slot.
  boost::asio::awaitable<std::pair<Outcome, Slot>> Enter(std::string_view project);

  const Limits& limits() const { return limits_; }

 private:
  struct Waiter {
    explicit Waiter(boost::asio::steady_timer t) : timer(std::move(t)) {}
    boost::asio::steady_timer timer;  // its wait ends when the outcome is known
    std::optional<Outcome> outcome;   // guarded by mu_; set by whoever decides it
  };

  // Sets the outcome of waiting request `id` and ends its wait. Requires mu_.
  void Decide(AdmissionQueue::Id id, Outcome outcome);
  // A slot of `project` is free again. Takes mu_.
  void Release(std::string_view project);

  const Limits limits_;
  metrics::Metrics* const metrics_;
  std::mutex mu_;
  AdmissionQueue queue_;                                                    // guarded by mu_
  AdmissionQueue::Id next_id_ = 0;                                          // guarded by mu_
  std::unordered_map<AdmissionQueue::Id, std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
};

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_ADMISSION_H_
