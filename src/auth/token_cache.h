// TokenCache: a bounded map from credential key to the access decision made for it (a
// project id, or empty text for all projects), each entry with its own expiry. When a store
// takes the number of entries past the capacity, the least recently used entries go first.
// Expired entries are not swept: a lookup reports them and the caller removes them.
//
// Thread safety: safe for concurrent use from any thread. Lookups share locks and never
// exclude one another; stores and removals are ordered by one writer lock. For any sequence
// of operations from a single thread the recency order is exact; under concurrency a use may
// be ordered against a simultaneous eviction either way.
#ifndef SCOPEGATE_AUTH_TOKEN_CACHE_H_
#define SCOPEGATE_AUTH_TOKEN_CACHE_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace scopegate {

class TokenCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Entry {
    std::string value;
    std::chrono::system_clock::time_point expiry;
    bool expired;  // expiry was earlier than the time of the lookup
  };

  // An empty cache of `max_size` entries; a capacity of 0 or less keeps nothing beyond the
  // store that makes an entry. `clock` gives the current time (tests inject their own).
  explicit TokenCache(int64_t max_size, Clock clock = &std::chrono::system_clock::now);

  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // The entry under `key`, expired or not, or nothing. Finding a live entry counts as a use
  // of it; finding an expired one does not, and never extends it.
  std::optional<Entry> Lookup(const std::string& key);

  // Stores `value` under `key`, replacing any entry there, to expire `ttl` after now (an
  // expiry beyond the clock's range is held at its end). Counts as a use of the new entry.
  // Then evicts least recently used entries until at most the capacity remain; gives how
  // many it evicted.
  std::size_t Store(const std::string& key, std::string value, std::chrono::seconds ttl);

  // Drops the entry under `key`, if any.
  void Remove(const std::string& key);

  // The number of entries, expired ones included. Takes the writers' lock, never the
  // lookups' locks.
  int64_t Size();

 private:
  struct Node {
    std::string value;
    std::chrono::system_clock::time_point expiry;
    std::atomic<uint64_t> used{0};  // stamp of the last use; lookups write it, shard shared
    uint64_t indexed = 0;           // its key in recency_; guarded by write_mu_
  };

  struct alignas(64) Shard {
    std::shared_mutex mu;
    std::unordered_map<std::string, Node> nodes;  // guarded by mu
  };

  struct Ref {
    Shard* shard;
    const std::string* key;  // the key held by the node in shard->nodes
  };

  static constexpr size_t kShards = 16;

  Shard& ShardFor(const std::string& key);
  void EvictOldest();  // requires write_mu_ and a non-empty cache

  const int64_t max_size_;
  const Clock clock_;
  std::atomic<uint64_t> ticker_{0};  // the last use stamp handed out
  std::array<Shard, kShards> shards_;

  std::mutex write_mu_;
  // Every entry once, under a stamp no later than its last use. Lookups do not touch it;
  // eviction brings an entry up to date when it finds the entry used since.
  std::map<uint64_t, Ref> recency_;  // guarded by write_mu_
  int64_t size_ = 0;                 // guarded by write_mu_
};

}  // namespace scopegate

#endif  // SCOPEGATE_AUTH_TOKEN_CACHE_H_
