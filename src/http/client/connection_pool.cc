#include "src/http/client/connection_pool.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace scopegate::http {

namespace {

// Holds every Client's pool on one io_context, so that the connections go before the
// io_context does.
class PoolService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit PoolService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  // `limits` count only when the pool is made; later calls with the same number get the existing
  // pool unchanged.
  ConnectionPool& Pool(std::uint64_t client_id, const ConnectionPool::Limits& limits) {
    auto& slot = pools_[client_id];
    if (!slot) slot = std::make_unique<ConnectionPool>(limits);
    return *slot;
  }

  void Sweep(ConnectionPool::Clock::time_point now) {
    for (auto& [id, pool] : pools_) pool->Sweep(now);
  }

 private:
  void shutdown() override;

  std::unordered_map<std::uint64_t, std::unique_ptr<ConnectionPool>> pools_;
};

// Counts PoolService shutdowns, so that a thread's cached service is known stale when its
// io_context may have gone (and a new one may sit at the same address).
std::atomic<std::uint64_t> g_shutdowns{0};

// Valid only while `shutdowns` equals g_shutdowns; otherwise `service` may dangle.
struct CachedService {
  boost::asio::execution_context* context = nullptr;
  PoolService* service = nullptr;
  std::uint64_t shutdowns = 0;
};
thread_local CachedService t_cached;

void PoolService::shutdown() {
  // An io_context shuts its services down before destroying any, so the sockets close while the
  // services they rely on still exist.
  pools_.clear();
  g_shutdowns.fetch_add(1, std::memory_order_acq_rel);
  // Only this thread's cache can be reset here; other threads notice through the counter.
  if (t_cached.service == this) t_cached = CachedService{};
}

}  // namespace

ConnectionPool& ConnectionPool::For(boost::asio::execution_context& context,
                                    std::uint64_t client_id, const Limits& limits) {
  std::uint64_t shutdowns = g_shutdowns.load(std::memory_order_acquire);
  // A shutdown of any io_context costs each thread one fresh lookup.
  if (t_cached.context != &context || t_cached.shutdowns != shutdowns) {
    t_cached = CachedService{&context, &boost::asio::use_service<PoolService>(context), shutdowns};
  }
  return t_cached.service->Pool(client_id, limits);
}

void ConnectionPool::SweepThisThread(Clock::time_point now) {
  // Nothing is swept on a thread that has not called For, nor after a shutdown until it calls For
  // again.
  if (t_cached.service == nullptr ||
      t_cached.shutdowns != g_shutdowns.load(std::memory_order_acquire)) {
    return;
  }
  t_cached.service->Sweep(now);
}

ConnectionPool::~ConnectionPool() {
  if (!limits_.shared) return;
  for (const auto& [origin, stack] : idle_) limits_.shared->Give(stack.size());
}

// Relies on oldest-first order, so the first fresh entry ends the expired ones. With a 90 s limit,
// ages of 120, 70 and 20 s lose only the first; an age of exactly 90 s expires too.
void ConnectionPool::Expire(Stack& stack, Clock::time_point now) {
  auto fresh = std::find_if(stack.begin(), stack.end(), [&](const Kept& k) {
    return now - k.idle_since < limits_.idle_timeout;
  });
  if (limits_.shared) {
    limits_.shared->Give(static_cast<std::size_t>(fresh - stack.begin()));
  }
  stack.erase(stack.begin(), fresh);
}

ConnectionPool::Stack& ConnectionPool::Live(std::string_view origin, Clock::time_point now) {
  auto it = idle_.find(origin);
  if (it == idle_.end()) it = idle_.emplace(std::string(origin), Stack{}).first;
  Expire(it->second, now);
  return it->second;
}

void ConnectionPool::TrimSurplus(Clock::time_point now) {
  if (!limits_.shared) return;
  while (limits_.shared->over()) {
    Stack* oldest = nullptr;
    for (auto& [origin, stack] : idle_) {
      if (!stack.empty() && now - stack.front().idle_since >= kSurplusIdle &&
          (oldest == nullptr || stack.front().idle_since < oldest->front().idle_since)) {
        oldest = &stack;
      }
    }
    if (oldest == nullptr) return;
    oldest->erase(oldest->begin());
    limits_.shared->Give(1);
  }
}

std::optional<ConnectionPool::Clock::time_point> ConnectionPool::Sweep(Clock::time_point now) {
  for (auto& [origin, stack] : idle_) Expire(stack, now);
  TrimSurplus(now);
  std::optional<Clock::time_point> next;
  for (auto& [origin, stack] : idle_) {
    if (!stack.empty()) {
      Clock::time_point due = stack.front().idle_since + limits_.idle_timeout;
      next = next ? std::min(*next, due) : due;
    }
  }
  return next;
}

std::unique_ptr<ClientConnection> ConnectionPool::Take(std::string_view origin,
                                                       Clock::time_point now, Probe probe) {
  Stack& stack = Live(origin, now);
  while (!stack.empty()) {
    std::unique_ptr<ClientConnection> c = std::move(stack.back().connection);
    stack.pop_back();
    // The place is returned before the probe, so a dead connection frees it too; that one is
    // closed as the loop goes on.
    if (limits_.shared) limits_.shared->Give(1);
    c->SetIdle(false);
    if (c->Reusable(probe == Probe::kPeer)) return c;
  }
  return nullptr;
}

void ConnectionPool::Put(std::string_view origin, std::unique_ptr<ClientConnection> c,
                         Clock::time_point now) {
  c->SetIdle(true);
  Stack& stack = Live(origin, now);
  if (stack.size() >= limits_.max_idle_per_origin) return;
  stack.push_back(Kept{std::move(c), now});
  if (limits_.shared) {
    limits_.shared->Add();
    TrimSurplus(now);
  }
}

// Includes connections past the idle limit that have not been expired yet.
std::size_t ConnectionPool::Idle(std::string_view origin) const {
  auto it = idle_.find(origin);
  return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace scopegate::http
