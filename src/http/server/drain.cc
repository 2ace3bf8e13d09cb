#include "src/http/server/drain.h"

#include <utility>

namespace scopegate::http {

void Drain::Leave() {
  --live_;
  ReportIfDrained();
}

void Drain::SetIdle(boost::asio::ip::tcp::socket& socket,
                    const boost::beast::flat_buffer& buffer) {
  idle_[&socket] = &buffer;
}

void Drain::Stop(std::function<void()> drained) {
  stopping_ = true;
  drained_ = std::move(drained);
  for (auto [socket, buffer] : idle_) {
    boost::system::error_code ec;
    // Bytes already received or waiting are a request the client sent before the stop: it
    // is served.
    if (buffer->size() > 0 || (socket->available(ec) > 0 && !ec)) continue;
    socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket->cancel(ec);
  }
  ReportIfDrained();
}

void Drain::ReportIfDrained() {
  if (!stopping_ || live_ != 0 || !drained_) return;
  auto drained = std::move(drained_);
  drained_ = nullptr;
  drained();
}

}  // namespace scopegate::http
