// authResult: what the authentication stage gives the request pipeline, exactly one of a
// project id (empty text meaning all projects) and an Error carrying the HTTP status to
// answer with. Error is the one way any stage reports a failure to the pipeline.
//
// Thread safety: plain values; distinct objects may be used from distinct threads.
#ifndef SCOPEGATE_AUTH_AUTH_RESULT_H_
#define SCOPEGATE_AUTH_AUTH_RESULT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "src/common/result.h"

namespace scopegate {

// A failed stage: the HTTP status `code` to answer with and, for failures of an exchange
// with an outside server, the cause `e`. The cause is for the log only; no client sees it.
struct Error {
  int64_t code = 0;
  std::optional<Failure> e;
};

struct authResult {
  std::optional<std::string> projectId;  // set exactly when err is not
  std::optional<Error> err;
};

}  // namespace scopegate

#endif  // SCOPEGATE_AUTH_AUTH_RESULT_H_
