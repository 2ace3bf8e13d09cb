// Listener: the one listening TCP socket of the server, opened from a host-and-port address
// the way Go's net.Listen("tcp", address) reads it: an empty host means every local address
// (dual-stack where IPv6 is available), an empty address means port 80.
//
// Thread safety: a plain value; the socket is shared by duplicating it, one per worker.
#ifndef SCOPEGATE_HTTP_SERVER_LISTENER_H_
#define SCOPEGATE_HTTP_SERVER_LISTENER_H_

#include <string>
#include <string_view>

#include "src/common/result.h"

namespace scopegate::http {

struct Listener {
  int fd = -1;           // listening, close-on-exec; owned by whoever holds the Listener
  std::string label;     // "tcp 127.0.0.1:3101", "tcp [::]:3101": names it in failure texts
  unsigned short port = 0;
};

// Binds and listens. On failure gives the listener's message, Go style
// ("listen tcp 127.0.0.1:80: bind: Permission denied").
Result<Listener> OpenListener(std::string_view address);

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_SERVER_LISTENER_H_
