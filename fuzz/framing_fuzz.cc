// Feeds arbitrary bytes to one connection of the real server, as a client would send them:
// request lines, fields, bodies of either framing, trailers, pipelined requests. After the
// bytes comes one well-formed canary request, and the client then closes its sending side.
// What must hold whatever the input: no crash, every connection ends, and a request after a
// framing error is never read: when the server has answered a malformed request (400, 431 or
// 501, then closing), the canary never reaches a handler.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "src/http/server/server.h"

namespace {

using namespace scopegate::http;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The canary of the input being run; the handler records whether it saw it.
std::atomic<unsigned> current_canary{0};
std::atomic<bool> canary_seen{false};

Server& TheServer() {
  static Server* server = [] {
    Router router;
    for (const char* method : {"GET", "POST"}) router.Handle(method, "/api/v1/query", 0);
    std::vector<Handler> handlers;
    handlers.push_back([](Request& r) -> boost::asio::awaitable<Response> {
      const std::string expected = "canary=" + std::to_string(current_canary.load());
      if (r.target().raw_query == expected) canary_seen = true;
      Response answer;
      answer.status = 200;
      answer.body = "H";
      co_return answer;
    });
    auto listening = Server::Listen("127.0.0.1:0", std::move(router), std::move(handlers), 1);
    if (!listening.ok()) std::abort();
    Server* s = listening->release();
    std::thread([s] { (void)s->Run(); }).detach();
    return s;
  }();
  return *server;
}

int Connect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Closed with a reset, so that the client's end never waits out TIME_WAIT: thousands of
  // inputs a second would otherwise use up the ephemeral ports within seconds.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A new connection to the server. At thousands of connections a second over loopback, a
// connect may collide with a port still in TIME_WAIT on the server's end: that is the
// kernel's, not the server's, so it is tried again.
int ConnectRetrying(unsigned short port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (int fd = Connect(port); fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::abort();
}

// Sends `bytes`, closes the sending side and gives everything the server wrote until it closed.
std::string Exchange(unsigned short port, const std::string& bytes) {
  int fd = ConnectRetrying(port);
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed after a malformed request
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    // A time-out means a connection that never ended; any other error ends it.
    Check(n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK));
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& server = TheServer();
  const unsigned canary = current_canary.fetch_add(1) + 1;
  canary_seen = false;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // An input may not forge the canary (the fuzzer learns its number from the comparison).
  const bool forged = bytes.find("canary=") != std::string::npos;
  bytes += "GET /api/v1/query?canary=" + std::to_string(canary) + " HTTP/1.1\r\nHost: c\r\n\r\n";
  const std::string out = Exchange(server.port(), bytes);

  // A refusal is the last thing written on a connection, and the canary was never read.
  for (std::string_view body : {"400 Bad Request", "431 Request Header Fields Too Large",
                                "Unsupported transfer encoding"}) {
    const std::string refusal = "Connection: close\r\n\r\n" + std::string(body);
    const std::size_t at = out.find(refusal);
    if (at == std::string::npos) continue;
    Check(at + refusal.size() == out.size());
    Check(forged || !canary_seen);
  }
  return 0;
}
