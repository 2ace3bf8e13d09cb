// ClientDeadline: the interruptions of one client exchange. It watches the calling
// coroutine's terminal cancellation and the exchange's time limits: an overall limit for
// the whole exchange and a shorter one for a single step (connecting, the TLS handshake).
// When a limit passes, the abort action of the step in progress cuts its pending I/O short;
// the step then asks Interruption() why it failed.
//
// Thread safety: belongs to one exchange on one single-threaded io_context.
#ifndef SCOPEGATE_HTTP_CLIENT_DEADLINE_H_
#define SCOPEGATE_HTTP_CLIENT_DEADLINE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>

namespace scopegate::http {

class ClientDeadline {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // `cancellation` is the calling coroutine's cancellation state; `overall` the limit of the
  // whole exchange, counted from now (none when empty).
  ClientDeadline(const boost::asio::any_io_executor& executor,
                 boost::asio::cancellation_state cancellation, std::optional<Duration> overall);
  ClientDeadline(const ClientDeadline&) = delete;
  ClientDeadline& operator=(const ClientDeadline&) = delete;
  ~ClientDeadline();

  // One I/O step under watch; destroying it ends the watch.
  class Step {
   public:
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step();

   private:
    friend class ClientDeadline;
    explicit Step(ClientDeadline* d) : d_(d) {}
    ClientDeadline* d_;
  };

  // Watches the step about to start: when the overall limit or `step_limit` passes,
  // `abort` runs (and should cancel the step's pending I/O). `abort` also runs on the
  // caller's cancellation when `on_cancel` is set, for I/O that cannot be cancelled per
  // operation (name lookup).
  [[nodiscard]] Step Watch(std::function<void()> abort, std::optional<Duration> step_limit = {},
                           bool on_cancel = false);

  // Why the exchange must stop: "context canceled" once the caller cancelled, "context
  // deadline exceeded" once the overall limit passed; nothing otherwise.
  std::optional<std::string> Interruption() const;

  // Whether the last watched step's own limit passed.
  bool step_expired() const;

 private:
  struct Shared;  // shared with the timer's completion handler

  boost::asio::any_io_executor executor_;
  // Made when a limit is first armed; on the heap, as most exchanges never arm one and the
  // deadline lives in a coroutine frame.
  std::unique_ptr<boost::asio::steady_timer> timer_;
  boost::asio::cancellation_state cancellation_;
  std::optional<std::chrono::steady_clock::time_point> overall_end_;
  std::shared_ptr<Shared> watch_;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_CLIENT_DEADLINE_H_
