// The event loop's rings: set up cooperative in an io_uring build, and a thread that sleeps in
// the loop is still woken by each kind of completion that waits for its next entry into the
// kernel (a timer's expiry, a receive on a socket written from another thread, a handler posted
// from another thread); and a cancellation, however many go through the ring, completes no
// operation but the one it cancels.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detail/config.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <liburing.h>
#endif

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Long enough never to pass on a working loop, so that a lost wake-up fails instead of hanging.
constexpr auto kPatience = 20s;

TEST(EventBackendTest, RingsAreSetUpCooperative) {
#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  io_uring ring;
  ASSERT_EQ(io_uring_queue_init(64, &ring, 0), 0);
  EXPECT_NE(ring.flags & IORING_SETUP_COOP_TASKRUN, 0u);
  EXPECT_NE(ring.flags & IORING_SETUP_TASKRUN_FLAG, 0u);
  io_uring_queue_exit(&ring);
#else
  GTEST_SKIP() << "built on epoll";
#endif
}

TEST(EventBackendTest, ASleepingLoopIsWokenByEveryKindOfCompletion) {
  asio::io_context context(1);
  asio::local::stream_protocol::socket ours(context), theirs(context);
  asio::local::connect_pair(ours, theirs);
  asio::steady_timer timer(context);
  auto guard = asio::make_work_guard(context);
  std::thread loop([&] { context.run(); });

  // Each step starts while the loop's thread waits in the kernel with nothing else to do.
  std::promise<void> expired;
  timer.expires_after(50ms);
  timer.async_wait([&](boost::system::error_code) { expired.set_value(); });
  EXPECT_EQ(expired.get_future().wait_for(kPatience), std::future_status::ready) << "timer";

  std::promise<std::string> received;
  std::string buffer(5, '\0');
  asio::async_read(ours, asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t) {
    received.set_value(ec ? ec.message() : buffer);
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::send(theirs.native_handle(), "hello", 5, MSG_NOSIGNAL), 5);
  auto answer = received.get_future();
  ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready) << "receive";
  EXPECT_EQ(answer.get(), "hello");

  std::promise<void> ran;
  std::this_thread::sleep_for(50ms);
  asio::post(context, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready) << "post";

  guard.reset();
  context.stop();
  loop.join();
}

// A read left pending on a socket nobody writes to, with what its completion brought.
struct PendingRead {
  explicit PendingRead(asio::io_context& context) : ours(context), theirs(context) {
    asio::local::connect_pair(ours, theirs);
    ours.async_read_some(asio::buffer(byte), [this](boost::system::error_code e, std::size_t n) {
      ec = e;
      bytes = n;
      done = true;
    });
  }
  asio::local::stream_protocol::socket ours, theirs;
  std::array<char, 1> byte{};
  bool done = false;
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

// Reads pending on many sockets while another socket's reads are cancelled, through a
// cancellation slot and through a cancel of the socket, alternately, more often than the ring
// has entries (16,384), so that the cancellations pass through every entry the pending reads
// were submitted in. None of the pending reads may complete before its byte arrives, and each
// then receives that byte.
TEST(EventBackendTest, CancellationsCompleteNoOtherOperation) {
  asio::io_context context(1);
  std::vector<std::unique_ptr<PendingRead>> pending;
  for (int i = 0; i < 64; ++i) pending.push_back(std::make_unique<PendingRead>(context));
  context.poll();

  asio::local::stream_protocol::socket churn(context), churn_peer(context);
  asio::local::connect_pair(churn, churn_peer);
  std::array<char, 1> sink{};
  asio::cancellation_signal signal;
  for (int i = 0; i < 20000; ++i) {
    bool cancelled = false;
    churn.async_read_some(asio::buffer(sink),
                          asio::bind_cancellation_slot(signal.slot(), [&](auto, std::size_t) {
                            cancelled = true;
                          }));
    context.poll();
    if (i % 2 == 0) {
      signal.emit(asio::cancellation_type::terminal);
    } else {
      churn.cancel();
    }
    while (!cancelled) context.run_one();
    context.poll();
    ASSERT_EQ(std::count_if(pending.begin(), pending.end(), [](auto& p) { return p->done; }), 0)
        << "a read completed by the cancellation of another, after " << i + 1 << " cancellations";
  }

  for (auto& p : pending) ASSERT_EQ(::send(p->theirs.native_handle(), "x", 1, MSG_NOSIGNAL), 1);
  for (auto& p : pending) {
    while (!p->done) context.run_one();
    EXPECT_FALSE(p->ec) << p->ec.message();
    EXPECT_EQ(p->bytes, 1u);
    EXPECT_EQ(p->byte[0], 'x');
  }
}

}  // namespace
