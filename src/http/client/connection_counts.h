// ConnectionCounts: how many connections of one Client are open, and how many of those sit
// idle in its pools. The connections keep the counts themselves (ClientConnection::Count
// and SetIdle), so they stay right however a connection ends.
//
// Thread safety: atomics, read from any thread. Shared by the Client and its connections,
// since idle connections may outlive the Client.
#ifndef SCOPEGATE_HTTP_CLIENT_CONNECTION_COUNTS_H_
#define SCOPEGATE_HTTP_CLIENT_CONNECTION_COUNTS_H_

#include <atomic>
#include <cstdint>

namespace scopegate::http {

struct ConnectionCounts {
  std::atomic<std::int64_t> open{0};
  std::atomic<std::int64_t> idle{0};
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_CLIENT_CONNECTION_COUNTS_H_
