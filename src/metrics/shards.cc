/*
 * Builds histograms out of plain sharded counters: each takes a run of adjacent counters, one per
 * bucket and a last one for the sum in nanoseconds. Recording touches the calling thread's shard,
 * and draining empties a counter in all shards.
 */
#include "src/metrics/shards.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace scopegate::metrics {

namespace {

// Enough for a worker thread each on common machines, small enough that a counter of a
// few thousand series stays within a few hundred kilobytes.
constexpr std::size_t kShards = 8;

std::atomic<std::size_t> g_next_shard{0};

}  // namespace

std::size_t CounterShards::ThisShard() {
  thread_local const std::size_t shard =
      g_next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

// Rounds up to whole cache lines, so no two shards share one: 9 counters take 2 lines per shard.
CounterShards::CounterShards(std::size_t size)
    : size_(size),
      lines_per_shard_((size + 7) / 8),
      lines_(new Line[kShards * lines_per_shard_]) {}  // atomics start at 0

std::uint64_t CounterShards::Drain(std::size_t i) {
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < kShards; ++s) {
    // The exchange reads and clears in one step; a concurrent Add lands in this total or the next.
    total += Slot(s, i).exchange(0, std::memory_order_relaxed);
  }
  return total;
}

HistogramShards::HistogramShards(std::size_t size, std::vector<double> bounds_seconds)
    : bounds_seconds_(std::move(bounds_seconds)),
      counts_(size * (bounds_seconds_.size() + 2)) {
  for (double b : bounds_seconds_) bounds_ns_.push_back(std::llround(b * 1e9));
}

void HistogramShards::Observe(std::size_t i, std::chrono::nanoseconds d) {
  // A negative duration counts as zero; cast to unsigned, it would wreck the sum.
  const std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
  // With a first bound of 0.001, exactly 1 ms falls into bucket 0 and one nanosecond more into
  // bucket 1.
  const std::size_t bucket =
      std::lower_bound(bounds_ns_.begin(), bounds_ns_.end(), ns) - bounds_ns_.begin();
  counts_.Add(i * Stride() + bucket);
  counts_.Add(i * Stride() + bounds_ns_.size() + 1, static_cast<std::uint64_t>(ns));
}

HistogramShards::Drained HistogramShards::Drain(std::size_t i) {
  Drained d;
  for (std::size_t b = 0; b <= bounds_ns_.size(); ++b) {
    d.buckets.push_back(static_cast<double>(counts_.Drain(i * Stride() + b)));
  }
  d.sum_seconds = static_cast<double>(counts_.Drain(i * Stride() + bounds_ns_.size() + 1)) / 1e9;
  return d;
}

}  // namespace scopegate::metrics
