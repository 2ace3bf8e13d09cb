// The event loop's rings: set up cooperative in an io_uring build, and a thread that sleeps in
// the loop is still woken by each kind of completion that no longer interrupts a running one
// (a timer's expiry, a receive on a socket written from another thread, a handler posted from
// another thread).
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/detail/config.hpp>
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

}  // namespace
