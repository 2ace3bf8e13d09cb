// FailOver: the choice between the backends of the forwarding step, the primary and, with
// "--prometheus-fallback-url", a replica holding the same data. A request asks the primary
// first unless it is backing off; a backend that failed an exchange (no answer, or 502, 503
// or 504) is avoided for kBackOff from then on and asked last, then first again. It also
// keeps whether each backend answered its last exchange, for the readiness check.
//
// Thread safety: every method may run on any number of threads at once (the state is a few
// atomics; concurrent failures and answers of one backend leave the last one written).
#ifndef SCOPEGATE_GATEWAY_FAIL_OVER_H_
#define SCOPEGATE_GATEWAY_FAIL_OVER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace scopegate {

class FailOver {
 public:
  using Clock = std::chrono::steady_clock;
  // Long enough that a stopped or stuck server costs one timed-out request per backend
  // every 10 s rather than every request; short enough that a restarted primary takes its
  // load back within seconds.
  static constexpr Clock::duration kBackOff = std::chrono::seconds(10);
  static constexpr std::size_t kMaxBackends = 2;

  // The order in which one request asks the backends: `count` indices into the backends.
  struct Order {
    std::array<std::size_t, kMaxBackends> backends{};
    std::size_t count = 0;
  };

  // Requires 1 <= backends <= kMaxBackends.
  explicit FailOver(std::size_t backends);
  FailOver(const FailOver&) = delete;
  FailOver& operator=(const FailOver&) = delete;

  // The backends in the order one request asks them at `now`: every backend once, those
  // not backing off first, each group in configuration order.
  Order order(Clock::time_point now) const;

  // `backend` failed an exchange at `now`: it backs off until now + kBackOff.
  void failed(std::size_t backend, Clock::time_point now);
  // `backend` answered an exchange: it is asked first again.
  void answered(std::size_t backend);

  // Whether some backend answered its last exchange or has not been asked yet.
  bool ready() const;

 private:
  enum Last : std::uint8_t { kUntried, kAnswered, kFailed };

  const std::size_t count_;
  std::array<std::atomic<Clock::rep>, kMaxBackends> backoff_end_{};  // since the clock's epoch
  std::array<std::atomic<std::uint8_t>, kMaxBackends> last_{};
};

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_FAIL_OVER_H_
