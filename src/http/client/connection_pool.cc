#include "src/http/client/connection_pool.h"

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

  ConnectionPool& Pool(std::uint64_t client_id, std::size_t max_idle) {
    auto& slot = pools_[client_id];
    if (!slot) slot = std::make_unique<ConnectionPool>(max_idle);
    return *slot;
  }

 private:
  void shutdown() override;

  std::unordered_map<std::uint64_t, std::unique_ptr<ConnectionPool>> pools_;
};

// Counts PoolService shutdowns, so that a thread's cached service is known stale when its
// io_context may have gone (and a new one may sit at the same address).
std::atomic<std::uint64_t> g_shutdowns{0};

struct CachedService {
  boost::asio::execution_context* context = nullptr;
  PoolService* service = nullptr;
  std::uint64_t shutdowns = 0;
};
thread_local CachedService t_cached;

void PoolService::shutdown() {
  pools_.clear();
  g_shutdowns.fetch_add(1, std::memory_order_acq_rel);
  if (t_cached.service == this) t_cached = CachedService{};
}

}  // namespace

ConnectionPool& ConnectionPool::For(boost::asio::execution_context& context,
                                    std::uint64_t client_id, std::size_t max_idle_per_origin) {
  std::uint64_t shutdowns = g_shutdowns.load(std::memory_order_acquire);
  if (t_cached.context != &context || t_cached.shutdowns != shutdowns) {
    t_cached = CachedService{&context, &boost::asio::use_service<PoolService>(context), shutdowns};
  }
  return t_cached.service->Pool(client_id, max_idle_per_origin);
}

std::unique_ptr<ClientConnection> ConnectionPool::Take(std::string_view origin) {
  auto it = idle_.find(std::string(origin));
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  while (!list.empty()) {
    std::unique_ptr<ClientConnection> c = std::move(list.back());
    list.pop_back();
    if (c->Reusable()) return c;
  }
  return nullptr;
}

void ConnectionPool::Put(std::string_view origin, std::unique_ptr<ClientConnection> c) {
  auto& list = idle_[std::string(origin)];
  if (list.size() < max_idle_) list.push_back(std::move(c));
}

}  // namespace scopegate::http
