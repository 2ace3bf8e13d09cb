// Drain: the connections of one worker during a graceful stop. Every connection counts
// itself in for its whole life and marks itself idle while it waits for its next request.
// Stop closes the idle connections whose client has sent nothing yet; every other connection
// answers the request it is serving with "Connection: close" and then closes. When the last
// connection has gone, the drain reports it once.
//
// Until Stop is called a drain changes nothing about how connections behave.
//
// Thread safety: belongs to one worker's single-threaded io_context; every method must be
// called on that context's thread.
#ifndef SCOPEGATE_HTTP_SERVER_DRAIN_H_
#define SCOPEGATE_HTTP_SERVER_DRAIN_H_

#include <cstddef>
#include <functional>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace scopegate::http {

class Drain {
 public:
  Drain() = default;
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  bool stopping() const { return stopping_; }

  // Counts a connection in; each Enter is matched by one Leave when the connection ends.
  void Enter() { ++live_; }
  void Leave();

  // Marks `socket` as waiting for its next request (no byte of which has been read), or no
  // longer waiting. Requires the socket to outlive the mark.
  void SetIdle(boost::asio::ip::tcp::socket& socket);
  void ClearIdle(boost::asio::ip::tcp::socket& socket);

  // Begins the stop: closes the idle connections that have received no byte of a request,
  // and calls `drained`
  // once no connection is left (at once when there is none).
  void Stop(std::function<void()> drained);

 private:
  void ReportIfDrained();

  bool stopping_ = false;
  std::size_t live_ = 0;
  using IdleSet = std::unordered_set<boost::asio::ip::tcp::socket*>;
  IdleSet idle_;
  // Entries taken out of idle_, kept for the next SetIdle: a connection goes idle after
  // every request, and a new entry each time would cost an allocation.
  std::vector<IdleSet::node_type> spare_;
  std::function<void()> drained_;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_SERVER_DRAIN_H_
