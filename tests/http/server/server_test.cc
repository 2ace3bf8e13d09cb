// The server's worker threads: each runs its chore, and they take new connections in turn.
#include "src/http/server/server.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

namespace scopegate {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// Each worker thread runs the chore on itself, again and again, and a server with a chore
// still stops.
TEST(ServerTest, EveryWorkerRunsItsChore) {
  auto server = http::Server::Listen("127.0.0.1:0", http::Router(), {}, 2);
  ASSERT_TRUE(server.ok()) << server.error();
  std::mutex mu;
  std::map<std::thread::id, int> runs;
  (*server)->SetWorkerChore(std::chrono::milliseconds(5), [&] {
    std::lock_guard<std::mutex> lock(mu);
    ++runs[std::this_thread::get_id()];
  });
  std::thread serving([&] { (void)(*server)->Run(); });
  auto enough = [&] {
    std::lock_guard<std::mutex> lock(mu);
    if (runs.size() != 2) return false;
    for (const auto& [thread, n] : runs) {
      if (n < 3) return false;
    }
    return true;
  };
  for (int i = 0; i < 1000 && !enough(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (*server)->Stop();
  serving.join();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs.count(std::this_thread::get_id()), 0u);
  for (const auto& [thread, n] : runs) EXPECT_GE(n, 3);
}

// The workers take new connections in turn, whichever of them accepts: a burst of
// connections, as a client with a pool of them opens at start, is served by each worker
// alike. The kernel alone hands most of such a burst to whichever worker is awake.
TEST(ServerTest, WorkersTakeNewConnectionsInTurn) {
  constexpr int kConnections = 40;
  http::Router router;
  router.Handle("GET", "/", 0);
  std::mutex mu;
  std::map<std::thread::id, int> served;
  std::vector<http::Handler> handlers;
  handlers.push_back([&](http::Request&) -> asio::awaitable<http::Response> {
    std::lock_guard<std::mutex> lock(mu);
    ++served[std::this_thread::get_id()];
    co_return http::Response{.body = "ok"};
  });
  auto server = http::Server::Listen("127.0.0.1:0", std::move(router), std::move(handlers), 2);
  ASSERT_TRUE(server.ok()) << server.error();
  std::thread serving([&] { (void)(*server)->Run(); });
  asio::io_context io;
  std::vector<tcp::socket> burst;
  for (int i = 0; i < kConnections; ++i) {
    burst.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), (*server)->port()});
  }
  for (auto& s : burst) {
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> answer;
    bhttp::read(s, buf, answer);
    EXPECT_EQ(answer.body(), "ok");
  }
  (*server)->Stop();
  serving.join();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(served.size(), 2u);
  for (const auto& [thread, n] : served) EXPECT_EQ(n, kConnections / 2);
}

}  // namespace
}  // namespace scopegate
