#include "src/http/server/client_watch.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace scopegate::http {

namespace asio = boost::asio;

void ClientWatch::Arm() {
  state_ = State::kWaiting;
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     asio::bind_allocator(RoomAllocator<void>(&wait_room_),
                                          WaitHandler(shared_from_this())));
}

void ClientWatch::OnReadable(const boost::system::error_code& ec) {
  if (idle_waiter_) {  // the client was idle: this is its next request, or its leaving
    state_ = State::kIdle;
    std::exchange(idle_waiter_, nullptr)->Complete(ec);
    return;
  }
  if (ec) {  // cancelled, or the socket closed under the wait
    state_ = State::kIdle;
    return;
  }
  // The answer is still being made or written: tell a pipelined request from a client that left.
  char byte;
  ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    Arm();
    return;
  }
  state_ = State::kFired;
  if (n <= 0) signal_.emit(asio::cancellation_type::terminal);
}

}  // namespace scopegate::http
