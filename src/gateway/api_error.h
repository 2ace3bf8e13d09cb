// The error answer of the metadata endpoints, in the form Prometheus itself gives, so that
// clients such as Grafana show its message to the user:
//   {"status":"error","errorType":"bad_data","error":"<message>"}
//
// Thread safety: pure functions.
#ifndef SCOPEGATE_GATEWAY_API_ERROR_H_
#define SCOPEGATE_GATEWAY_API_ERROR_H_

#include <string_view>

#include "src/gateway/pipeline.h"

namespace scopegate {

// A worker result that answers status 400 with the bad_data document carrying `message`.
// The message is written as a JSON string: bytes that are not valid UTF-8 become U+FFFD.
apiFuncResult badData(std::string_view message);

}  // namespace scopegate

#endif  // SCOPEGATE_GATEWAY_API_ERROR_H_
