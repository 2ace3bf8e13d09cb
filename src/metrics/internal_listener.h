// InternalListener: the second, credential-free listener that "--internal-listen-address"
// opens for operators, served by a Server of its own on a thread of its own, so that a slow
// or vanished scraper never holds up a worker of the main server. It answers
//   GET "/metrics"    Scopegate's metrics in the Prometheus text format;
//   GET "/-/healthy"  200 while the process serves;
//   GET "/-/ready"    200 while the main server accepts connections and the backends can
//                     answer (as the caller tells), 503 otherwise;
// and every other request with the router's own answer (404 for other paths).
//
// Thread safety: Start and the destructor are called from one thread; serving runs on the
// listener's own thread and only reads the metrics and the main server's state.
#ifndef SCOPEGATE_METRICS_INTERNAL_LISTENER_H_
#define SCOPEGATE_METRICS_INTERNAL_LISTENER_H_

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "src/common/result.h"
#include "src/http/server/server.h"
#include "src/metrics/metrics.h"

namespace scopegate::metrics {

class InternalListener {
 public:
  // Binds `address` (as the main listener reads it), has `metrics` watch the main server's
  // open connections, and serves. On failure gives the listener's message, as the main
  // listener's ("listen tcp 127.0.0.1:80: bind: Permission denied"). `metrics` and `main`
  // must outlive the listener.
  static Result<std::unique_ptr<InternalListener>> Start(std::string_view address,
                                                         Metrics& metrics,
                                                         const http::Server& main,
                                                         std::function<bool()> backends_ready);

  InternalListener(const InternalListener&) = delete;
  InternalListener& operator=(const InternalListener&) = delete;
  // Stops serving and waits for the listener's thread.
  ~InternalListener();

  // The port actually bound.
  unsigned short port() const { return server_->port(); }

 private:
  explicit InternalListener(std::unique_ptr<http::Server> server);

  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace scopegate::metrics

#endif  // SCOPEGATE_METRICS_INTERNAL_LISTENER_H_
