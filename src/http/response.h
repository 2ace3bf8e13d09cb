// Response: one answer to write to a client: status, header fields and body. The HTTP
// server adds Date and the framing fields (Content-Length or chunked coding) itself.
//
// Thread safety: a plain value.
#ifndef SCOPEGATE_HTTP_RESPONSE_H_
#define SCOPEGATE_HTTP_RESPONSE_H_

#include <string>
#include <utility>
#include <vector>

namespace scopegate::http {

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order to send
  std::string body;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_RESPONSE_H_
