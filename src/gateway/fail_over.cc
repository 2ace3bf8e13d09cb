#include "src/gateway/fail_over.h"

namespace scopegate {

FailOver::FailOver(std::size_t backends) : count_(backends) {
  for (std::size_t i = 0; i < kMaxBackends; ++i) {
    backoff_end_[i].store(Clock::time_point::min().time_since_epoch().count());
    last_[i].store(kUntried);
  }
}

FailOver::Order FailOver::order(Clock::time_point now) const {
  const Clock::rep at = now.time_since_epoch().count();
  Order o;
  for (int backing_off = 0; backing_off < 2; ++backing_off) {
    for (std::size_t i = 0; i < count_; ++i) {
      const bool off = backoff_end_[i].load(std::memory_order_relaxed) > at;
      if (off == (backing_off == 1)) o.backends[o.count++] = i;
    }
  }
  return o;
}

void FailOver::failed(std::size_t backend, Clock::time_point now) {
  backoff_end_[backend].store((now + kBackOff).time_since_epoch().count(),
                              std::memory_order_relaxed);
  last_[backend].store(kFailed, std::memory_order_relaxed);
}

void FailOver::answered(std::size_t backend) {
  // Most requests find nothing to change: the shared lines are then only read.
  if (last_[backend].load(std::memory_order_relaxed) == kAnswered) return;
  last_[backend].store(kAnswered, std::memory_order_relaxed);
  backoff_end_[backend].store(Clock::time_point::min().time_since_epoch().count(),
                              std::memory_order_relaxed);
}

bool FailOver::ready() const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (last_[i].load(std::memory_order_relaxed) != kFailed) return true;
  }
  return false;
}

}  // namespace scopegate
