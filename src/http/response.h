// Response: one answer to write to a client: status, header fields and body, the body in
// memory or, when large, in a temporary file. The HTTP server adds Date and the framing
// fields (Content-Length or chunked coding) itself.
//
// Thread safety: a plain value, movable only.
#ifndef SCOPEGATE_HTTP_RESPONSE_H_
#define SCOPEGATE_HTTP_RESPONSE_H_

#include <string>
#include <utility>
#include <vector>

#include "src/http/body_file.h"

namespace scopegate::http {

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order to send
  std::string body;      // empty when `body_file` holds the body
  BodyFile body_file;    // the body instead, when set
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_RESPONSE_H_
