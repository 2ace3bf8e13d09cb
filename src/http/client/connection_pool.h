// ConnectionPool: the idle keep-alive connections of one Client on one io_context, per
// origin (scheme, host and port, or proxy). It keeps as many idle connections as recent
// concurrency has needed: a connection is taken most-recently-returned first, so under a
// steady load the same few carry every request and the ones a past burst needed sink to the
// bottom unused. A connection idle for the idle limit is closed when its origin is next used,
// or by the next sweep, which a serving thread makes for its own pools every few seconds
// whether or not traffic comes. At most `max_idle_per_origin` idle ones are kept per origin.
// When the limits name an IdleBudget, the pools that share it (one client's, on every thread)
// keep at most the budget's limit together beyond a moment: while they hold more, a pool
// closes its connections idle for kSurplusIdle or longer, oldest first, whenever it keeps
// another and at its sweep. Under a steady load a connection is idle for microseconds between
// an answer and the next request, so the load's connections are never closed for the budget
// however many threads share it; those a burst left are closed at the sweep after it. Nothing
// bounds the connections in use. One found closed by its peer is dropped when taken, unless
// the caller asks for no probe.
//
// Times are passed in by the caller (the client and the thread's sweep read the steady
// clock), so that the expiry can be followed step by step.
//
// ConnectionPool::For finds the pool of a Client on the calling thread's io_context. The
// pools live in a service of that io_context and go when it is destroyed; the lookup takes
// no lock once a thread has met its io_context.
//
// Thread safety: a pool belongs to one io_context, which one thread runs.
#ifndef SCOPEGATE_HTTP_CLIENT_CONNECTION_POOL_H_
#define SCOPEGATE_HTTP_CLIENT_CONNECTION_POOL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <atomic>
#include <optional>

#include <boost/asio/execution_context.hpp>

#include "src/http/client/connection.h"

namespace scopegate::http {

// The count of the idle connections that several pools keep together, against the number
// they may keep beyond a moment. Thread safety: safe from any thread; the pools that use it
// share its ownership.
class IdleBudget {
 public:
  explicit IdleBudget(std::size_t limit) : limit_(limit) {}
  IdleBudget(const IdleBudget&) = delete;
  IdleBudget& operator=(const IdleBudget&) = delete;

  // Counts one more idle connection.
  void Add() { used_.fetch_add(1, std::memory_order_relaxed); }
  // Counts `n` idle connections fewer: closed, or taken into use.
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  // Whether more are kept than the limit.
  bool over() const { return used() > limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a connection stays idle before it counts as surplus to a shared budget.
  static constexpr Clock::duration kSurplusIdle = std::chrono::seconds(1);

  struct Limits {
    std::size_t max_idle_per_origin;
    Clock::duration idle_timeout;  // an idle connection unused this long is closed
    std::shared_ptr<IdleBudget> shared;  // the bound shared with other pools, if any
  };

  explicit ConnectionPool(Limits limits) : limits_(limits) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  // The pool of the client numbered `client_id` in `context`, made with `limits` on first
  // use. Call only on the thread that runs `context`.
  static ConnectionPool& For(boost::asio::execution_context& context, std::uint64_t client_id,
                             const Limits& limits);

  // Sweeps (see Sweep) every pool of the io_context whose pools the calling thread used last.
  static void SweepThisThread(Clock::time_point now);

  // How Take tells a usable idle connection. A peer may have closed an idle connection (or,
  // against the protocol, written to it); looking costs a system call per connection taken.
  enum class Probe {
    kPeer,  // skip connections whose peer has closed them or sent anything since
    kNone,  // the caller sends its request again on a new connection when a reused one
            // turns out dead before any byte of the answer
  };

  // The most recently returned idle connection to `origin` that is still usable at `now`,
  // as `probe` tells, or null. Closes the origin's connections that have been idle too long.
  std::unique_ptr<ClientConnection> Take(std::string_view origin, Clock::time_point now,
                                         Probe probe);

  // Keeps `c`, idle since `now`, for reuse; closes it instead when `origin` already has the
  // most idle connections allowed. Then, while the shared budget is over, closes this pool's
  // surplus connections (see above).
  void Put(std::string_view origin, std::unique_ptr<ClientConnection> c, Clock::time_point now);

  // Closes, for every origin, the connections idle too long at `now`, then, while the shared
  // budget is over, the surplus ones; gives when the next of those kept expires, or nothing
  // when none is kept.
  std::optional<Clock::time_point> Sweep(Clock::time_point now);

  // The idle connections kept for `origin`.
  std::size_t Idle(std::string_view origin) const;

 private:
  struct Kept {
    std::unique_ptr<ClientConnection> connection;
    Clock::time_point idle_since;
  };
  // Oldest first: expiry erases from the front, reuse takes the back.
  using Stack = std::vector<Kept>;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // The origin's connections, with those idle too long at `now` closed.
  Stack& Live(std::string_view origin, Clock::time_point now);
  // Closes the connections of `stack` idle too long at `now`.
  void Expire(Stack& stack, Clock::time_point now);
  // While the shared budget is over, closes the oldest of this pool's connections that have
  // been idle for kSurplusIdle at `now`.
  void TrimSurplus(Clock::time_point now);

  const Limits limits_;
  std::unordered_map<std::string, Stack, Hash, std::equal_to<>> idle_;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_CLIENT_CONNECTION_POOL_H_
