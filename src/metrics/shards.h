// Shards: counts kept per thread, so that worker threads counting at the same time never
// write the same cache line, and summed when Scopegate's metrics are scraped.
//
// A thread gets its shard on its first count, round-robin; with more threads than shards,
// threads share one, which stays correct (the slots are atomics) at the cost of contention.
// A drain takes what was counted since the previous drain, so that counts go from the
// shards into the scraped metrics exactly once.
//
// Thread safety: Add and Observe may run on any number of threads at once, lock-free;
// Drain may run concurrently with them (one drainer at a time keeps each count whole).
#ifndef SCOPEGATE_METRICS_SHARDS_H_
#define SCOPEGATE_METRICS_SHARDS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace scopegate::metrics {

// A fixed number of counters, numbered from 0.
class CounterShards {
 public:
  explicit CounterShards(std::size_t size);
  CounterShards(const CounterShards&) = delete;
  CounterShards& operator=(const CounterShards&) = delete;

  // Requires i < size. Adds n to counter i.
  void Add(std::size_t i, std::uint64_t n = 1) {
    Slot(ThisShard(), i).fetch_add(n, std::memory_order_relaxed);
  }

  // Requires i < size. What was added to counter i since its last drain.
  std::uint64_t Drain(std::size_t i);

  std::size_t size() const { return size_; }

 private:
  struct alignas(64) Line {
    std::atomic<std::uint64_t> slot[8];
  };

  static std::size_t ThisShard();
  std::atomic<std::uint64_t>& Slot(std::size_t shard, std::size_t i) {
    return lines_[shard * lines_per_shard_ + i / 8].slot[i % 8];
  }

  const std::size_t size_;
  const std::size_t lines_per_shard_;
  std::unique_ptr<Line[]> lines_;
};

// A fixed number of histograms of durations, numbered from 0, sharing one list of bucket
// upper bounds in seconds (ascending; an observation falls into the first bucket whose
// bound it does not exceed, or the last, unbounded one).
class HistogramShards {
 public:
  // What a drain gives: the observations per bucket (bounds.size() + 1 of them, the last
  // one unbounded; not cumulative) and their sum in seconds.
  struct Drained {
    std::vector<double> buckets;
    double sum_seconds = 0;
  };

  HistogramShards(std::size_t size, std::vector<double> bounds_seconds);

  // Requires i < size. Records one observation of histogram i.
  void Observe(std::size_t i, std::chrono::nanoseconds d);

  // Requires i < size. The observations of histogram i since its last drain.
  Drained Drain(std::size_t i);

  const std::vector<double>& bounds() const { return bounds_seconds_; }

 private:
  std::size_t Stride() const { return bounds_ns_.size() + 2; }  // buckets, then the sum

  const std::vector<double> bounds_seconds_;
  std::vector<std::int64_t> bounds_ns_;
  CounterShards counts_;
};

}  // namespace scopegate::metrics

#endif  // SCOPEGATE_METRICS_SHARDS_H_
