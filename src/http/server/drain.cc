#include "src/http/server/drain.h"

#include <utility>

namespace scopegate::http {

void Drain::Leave() {
  --live_;
  ReportIfDrained();
}

namespace {

// Spare entries kept at most; beyond, a connection that stops being idle frees its entry.
constexpr std::size_t kMaxSpareEntries = 1024;

}  // namespace

void Drain::SetIdle(boost::asio::ip::tcp::socket& socket) {
  if (spare_.empty()) {
    idle_.insert(&socket);
    return;
  }
  IdleSet::node_type entry = std::move(spare_.back());
  spare_.pop_back();
  entry.value() = &socket;
  idle_.insert(std::move(entry));
}

void Drain::ClearIdle(boost::asio::ip::tcp::socket& socket) {
  IdleSet::node_type entry = idle_.extract(&socket);
  if (entry && spare_.size() < kMaxSpareEntries) spare_.push_back(std::move(entry));
}

void Drain::Stop(std::function<void()> drained) {
  stopping_ = true;
  drained_ = std::move(drained);
  for (boost::asio::ip::tcp::socket* socket : idle_) {
    boost::system::error_code ec;
    // Bytes waiting are a request the client sent before the stop: it is served.
    if (socket->available(ec) > 0 && !ec) continue;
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
