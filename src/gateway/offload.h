// Offload: a small process-wide pool of threads with large stacks for CPU-heavy work that
// would stall an I/O thread, such as parsing, confining and printing a very large query. A
// coroutine hands a job to the pool and is resumed on its own executor with the job's result;
// meanwhile its I/O thread serves the other connections.
//
// The pool has one thread per two cores (at least one), each with a stack of kStackBytes
// (reserved, committed only as it is touched), so work that recurses in proportion to the
// nesting of its input may rely on that depth there. Its threads run at a lower scheduling
// priority (nice 10) than the I/O threads: heavy jobs use the CPU time that latency-bound
// work leaves. Jobs run in the order they were handed over; a job is never cancelled.
//
// Thread safety: Offload may be called from coroutines on any number of threads at once. The
// pool lives until the process ends; the executor of a coroutine awaiting a job must outlive
// that job.
#ifndef SCOPEGATE_GATEWAY_OFFLOAD_H_
#define SCOPEGATE_GATEWAY_OFFLOAD_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace scopegate {

// The stack of each pool thread.
inline constexpr std::size_t kOffloadStackBytes = std::size_t{256} << 20;

// Queues `job` for a pool thread. Requires `job` to be callable.
void SubmitOffloadJob(std::function<void()> job);

// Runs `work()` on a pool thread and gives its result on the calling coroutine's executor.
// Requires `work` to be callable without arguments and its result to be movable; `work`
// must not throw.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> Offload(Work work) {
  using T = std::invoke_result_t<Work&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(
      [](auto handler, Work work) {
        auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        auto job = [handler = std::move(handler), work = std::move(work),
                    guard = std::move(guard)]() mutable {
          T result = work();
          auto executor = guard.get_executor();
          boost::asio::post(executor, [handler = std::move(handler), result = std::move(result),
                                       guard = std::move(guard)]() mutable {
            std::move(handler)(std::move(result));
          });
        };
        // std::function needs a copyable target: the move-only job is shared.
        auto shared = std::make_shared<decltype(job)>(std::move(job));
        SubmitOffloadJob([shared] { (*shared)(); });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_OFFLOAD_H_
