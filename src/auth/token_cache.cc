#include "src/auth/token_cache.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace scopegate {

namespace {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = TimePoint::duration;

// now + ttl, held at the ends of the clock's range instead of overflowing.
TimePoint ExpiryAfter(TimePoint now, std::chrono::seconds ttl) {
  using Rep = Duration::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  constexpr Rep kMin = std::numeric_limits<Rep>::min();
  constexpr Rep kTicksPerSecond =
      std::chrono::duration_cast<Duration>(std::chrono::seconds(1)).count();
  Rep ticks;
  if (__builtin_mul_overflow(ttl.count(), kTicksPerSecond, &ticks)) {
    ticks = ttl.count() > 0 ? kMax : kMin;
  }
  Rep sum;
  if (__builtin_add_overflow(now.time_since_epoch().count(), ticks, &sum)) {
    sum = ticks > 0 ? kMax : kMin;
  }
  return TimePoint(Duration(sum));
}

}  // namespace

TokenCache::TokenCache(int64_t max_size, Clock clock)
    : max_size_(std::max<int64_t>(max_size, 0)), clock_(std::move(clock)) {}

TokenCache::Shard& TokenCache::ShardFor(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

std::optional<TokenCache::Entry> TokenCache::Lookup(const std::string& key) {
  const TimePoint now = clock_();
  Shard& shard = ShardFor(key);
  std::shared_lock lock(shard.mu);
  auto it = shard.nodes.find(key);
  if (it == shard.nodes.end()) return std::nullopt;
  Node& node = it->second;
  const bool expired = node.expiry < now;
  // A use moves the entry to the front unless it is there already; skipping that write
  // keeps repeated hits on one entry free of shared-memory traffic.
  if (!expired &&
      node.used.load(std::memory_order_relaxed) != ticker_.load(std::memory_order_relaxed)) {
    node.used.store(ticker_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  return Entry{node.value, node.expiry, expired};
}

std::size_t TokenCache::Store(const std::string& key, std::string value,
                              std::chrono::seconds ttl) {
  const TimePoint expiry = ExpiryAfter(clock_(), ttl);
  std::lock_guard write(write_mu_);
  Shard& shard = ShardFor(key);
  {
    std::unique_lock lock(shard.mu);
    auto [it, inserted] = shard.nodes.try_emplace(key);
    Node& node = it->second;
    if (inserted) {
      ++size_;
    } else {
      recency_.erase(node.indexed);
    }
    const uint64_t stamp = ticker_.fetch_add(1, std::memory_order_relaxed) + 1;
    node.value = std::move(value);
    node.expiry = expiry;
    node.used.store(stamp, std::memory_order_relaxed);
    node.indexed = stamp;
    recency_.emplace(stamp, Ref{&shard, &it->first});
  }
  std::size_t evicted = 0;
  for (; size_ > max_size_; ++evicted) EvictOldest();
  return evicted;
}

void TokenCache::EvictOldest() {
  for (;;) {
    auto oldest = recency_.begin();
    Ref ref = oldest->second;
    recency_.erase(oldest);
    std::unique_lock lock(ref.shard->mu);
    auto it = ref.shard->nodes.find(*ref.key);
    Node& node = it->second;
    const uint64_t used = node.used.load(std::memory_order_relaxed);
    if (used == node.indexed) {
      ref.shard->nodes.erase(it);
      --size_;
      return;
    }
    // Used since it was indexed: file it under its last use and look again. Every stamp
    // in recency_ is no later than its entry's last use and stamps are unique, so an entry
    // found up to date at the front is the least recently used one.
    node.indexed = used;
    recency_.emplace(used, ref);
  }
}

int64_t TokenCache::Size() {
  std::lock_guard write(write_mu_);
  return size_;
}

void TokenCache::Remove(const std::string& key) {
  std::lock_guard write(write_mu_);
  Shard& shard = ShardFor(key);
  std::unique_lock lock(shard.mu);
  auto it = shard.nodes.find(key);
  if (it == shard.nodes.end()) return;
  recency_.erase(it->second.indexed);
  shard.nodes.erase(it);
  --size_;
}

}  // namespace scopegate
