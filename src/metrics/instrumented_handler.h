// Instrumented: a handler that runs another and counts each of its answers in Scopegate's
// metrics, under the request's path (see Metrics::Request), with the status and the time
// the inner handler took.
//
// Thread safety: as the inner handler; the counting takes no lock.
#ifndef SCOPEGATE_METRICS_INSTRUMENTED_HANDLER_H_
#define SCOPEGATE_METRICS_INSTRUMENTED_HANDLER_H_

#include "src/http/server/handler.h"
#include "src/metrics/metrics.h"

namespace scopegate::metrics {

// `metrics` must outlive the handler.
http::Handler Instrumented(http::Handler inner, Metrics& metrics);

}  // namespace scopegate::metrics

#endif  // SCOPEGATE_METRICS_INSTRUMENTED_HANDLER_H_
