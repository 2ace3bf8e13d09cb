// ClientWatch: one client connection's socket and the watch on it, from the end of one
// request until the next one arrives. While the request's handler runs, end of stream or a
// reset emits a terminal cancellation to the handler, and bytes that arrive are a pipelined
// request, left unread. Once the answer is written, the same wait goes on as the idle
// client's wait for its next request: one arming of the socket (an epoll_ctl) per request
// serves both, where a watch of its own and a wait of its own took two. While the client is
// idle the connection is parked in the watch: no coroutine of its own stays alive, and the
// watch calls it back when the wait ends.
//
// Owned through a shared_ptr that each pending wait holds, so a wait that completes after
// the connection's coroutine has gone finds the watch, and the socket, alive.
//
// Thread safety: belongs to one connection on one single-threaded io_context; every method
// must be called on that context's thread.
#ifndef SCOPEGATE_HTTP_SERVER_CLIENT_WATCH_H_
#define SCOPEGATE_HTTP_SERVER_CLIENT_WATCH_H_

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace scopegate::http {

// Memory for one pending operation, kept inside the object that starts it: the operation
// then costs no allocation of its own. An allocation that does not fit, or that comes while
// the room is taken, is an ordinary one.
struct OpRoom {
  alignas(std::max_align_t) unsigned char bytes[208];  // a socket's wait, with Boost 1.81
  bool taken = false;
};

template <class T>
struct RoomAllocator {
  using value_type = T;
  explicit RoomAllocator(OpRoom* r) noexcept : room(r) {}
  template <class U>
  RoomAllocator(const RoomAllocator<U>& other) noexcept : room(other.room) {}
  T* allocate(std::size_t n) {
    if (!room->taken && n * sizeof(T) <= sizeof(room->bytes) && alignof(T) <= alignof(std::max_align_t)) {
      room->taken = true;
      return reinterpret_cast<T*>(room->bytes);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (reinterpret_cast<unsigned char*>(p) == room->bytes) {
      room->taken = false;
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const RoomAllocator& a, const RoomAllocator& b) { return a.room == b.room; }
  OpRoom* room;
};

class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
 public:
  explicit ClientWatch(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;
  ~ClientWatch() { DropWaiter(); }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Starts a wait for the socket to become readable. Requires !waiting(), and that the bytes
  // read from the socket so far are all consumed: a wait started with bytes still buffered
  // would not see them.
  void Arm();

  // True from Arm until the socket showed bytes, end of stream or a reset, or the wait was
  // cancelled (by a cancel of the socket, as a graceful stop does, or by its close).
  bool waiting() const { return state_ == State::kWaiting; }

  // True once the wait saw the socket readable while nobody awaited it: the next request
  // (or the client's leaving) is there to be read. Armed again, the watch forgets it.
  bool fired() const { return state_ == State::kFired; }

  // Forgets what the last wait saw (bytes read since have consumed it). Requires !waiting().
  void Reset() { state_ = State::kIdle; }

  // The slot that a handler's cancellation is bound to: a client that leaves while the
  // handler runs emits a terminal cancellation on it.
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  // Empties the slot once the handler has finished: a client leaving later cancels nothing,
  // and an idle client keeps none of the handler's cancellation state.
  void EndHandler() { signal_.slot().clear(); }

  // Parks the idle connection: once the pending wait ends, `resume(ec)` runs, with no error
  // when the socket became readable. Requires waiting() and nothing parked yet; `resume` is
  // kept in the watch (a few pointers at most), and is destroyed without running when the
  // wait is (its io_context shut down with the wait pending).
  template <class Resume>
  void Park(Resume resume) {
    using Stored = Waiter<Resume>;
    static_assert(sizeof(Stored) <= sizeof(waiter_room_) &&
                  alignof(Stored) <= alignof(std::max_align_t));
    idle_waiter_ = new (waiter_room_) Stored(std::move(resume));
  }

 private:
  enum class State { kIdle, kWaiting, kFired };

  // The parked connection's resume, kept in waiter_room_.
  struct IdleWaiter {
    virtual ~IdleWaiter() = default;
    // Destroys this waiter, then runs its handler.
    virtual void Complete(const boost::system::error_code& ec) = 0;
  };
  template <class Handler>
  struct Waiter final : IdleWaiter {
    explicit Waiter(Handler&& h) : handler(std::move(h)) {}
    void Complete(const boost::system::error_code& ec) override {
      Handler h = std::move(handler);
      this->~Waiter();
      std::move(h)(ec);
    }
    Handler handler;
  };

  // The pending wait's handler. One destroyed without having run (the io_context shut down
  // with the wait pending) drops the parked resume with it.
  class WaitHandler {
   public:
    explicit WaitHandler(std::shared_ptr<ClientWatch> watch) : watch_(std::move(watch)) {}
    WaitHandler(WaitHandler&&) = default;
    WaitHandler& operator=(WaitHandler&&) = delete;
    ~WaitHandler() {
      if (watch_) watch_->DropWaiter();
    }
    void operator()(const boost::system::error_code& ec) {
      const std::shared_ptr<ClientWatch> watch = std::move(watch_);
      watch->OnReadable(ec);
    }

   private:
    std::shared_ptr<ClientWatch> watch_;
  };

  void OnReadable(const boost::system::error_code& ec);
  void DropWaiter() {
    if (idle_waiter_ != nullptr) std::exchange(idle_waiter_, nullptr)->~IdleWaiter();
  }

  boost::asio::ip::tcp::socket socket_;
  OpRoom wait_room_;  // holds the pending wait
  boost::asio::cancellation_signal signal_;
  // Room for a parked resume (a few pointers): parking allocates nothing.
  alignas(std::max_align_t) unsigned char waiter_room_[32];
  IdleWaiter* idle_waiter_ = nullptr;  // in waiter_room_, while the connection is parked
  State state_ = State::kIdle;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_SERVER_CLIENT_WATCH_H_
