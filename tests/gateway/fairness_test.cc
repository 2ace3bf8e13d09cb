// Per-project admission ("project-fairness") through the whole gateway, in front of a
// stand-in Prometheus that holds every query until the test lets it answer, and records how
// many of each project it holds at once: never more than the limits; a quiet project's query
// reaches Prometheus before a noisy project's backlog; a full queue is answered 429 with
// Retry-After and a Prometheus-style document; a waiter whose client leaves never arrives.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "tests/gateway/served_gateway.h"
#include "tests/gateway/stand_in_server.h"

namespace scopegate {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::StandInAction;
using testing::StandInServer;

// A Prometheus that answers a query only when released, in the order they arrived.
class HeldPrometheus {
 public:
  HeldPrometheus() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accepting_ = std::thread([this] { Accept(); });
  }
  ~HeldPrometheus() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    changed_.notify_all();
    boost::system::error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ignored);
    accepting_.join();
    for (auto& t : connections_) t.join();
  }

  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // The projects of the queries received, in order.
  std::vector<std::string> Arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  // Waits until `n` queries have arrived in all; false after 10 s.
  bool WaitArrived(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return arrived_.size() >= n; });
  }
  // Lets the oldest held query be answered.
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    ++released_;
    changed_.notify_all();
  }
  // The most queries held at once, in all and of one project.
  std::size_t MostHeld() {
    std::lock_guard lock(mu_);
    return most_held_;
  }
  std::size_t MostHeldOfOneProject() {
    std::lock_guard lock(mu_);
    return most_held_of_one_;
  }

 private:
  void Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(mu_);
      if (closing_) return;
      connections_.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> request;
      boost::system::error_code ec;
      bhttp::read(socket, buffer, request, ec);
      if (ec) return;
      static const std::regex kProject("project_id%3D%22([a-z0-9]+)%22");
      std::smatch m;
      const std::string target(request.target());
      const std::string project = std::regex_search(target, m, kProject) ? m[1].str() : "";
      std::size_t ticket = 0;
      {
        std::unique_lock lock(mu_);
        ticket = arrived_.size();
        arrived_.push_back(project);
        std::size_t& of_project = held_[project];
        ++of_project;
        ++held_total_;
        most_held_ = std::max(most_held_, held_total_);
        most_held_of_one_ = std::max(most_held_of_one_, of_project);
        changed_.notify_all();
        changed_.wait(lock, [&] { return closing_ || released_ > ticket; });
        --of_project;
        --held_total_;
        if (closing_) return;
      }
      bhttp::response<bhttp::string_body> answer{bhttp::status::ok, 11};
      answer.set(bhttp::field::content_type, "application/json");
      answer.body() = R"({"status":"success","data":{"resultType":"vector","result":[]}})";
      answer.prepare_payload();
      bhttp::write(socket, answer, ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread accepting_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::thread> connections_;  // guarded by mu_ while accepting
  std::vector<std::string> arrived_;
  std::map<std::string, std::size_t> held_;
  std::size_t held_total_ = 0, most_held_ = 0, most_held_of_one_ = 0, released_ = 0;
  bool closing_ = false;
};

// One query of `token`'s project on a connection of its own, answered on a thread.
class Query {
 public:
  Query(unsigned short port, const std::string& token) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string request = "GET /api/v1/query?query=up HTTP/1.1\r\nHost: x\r\nX-Auth-Token: " +
                                token + "\r\n\r\n";
    asio::write(socket_, asio::buffer(request));
    reading_ = std::thread([this] {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      bhttp::read(socket_, buffer, answer_, ec);
      std::lock_guard lock(mu_);
      done_ = true;
      answered_ = !ec;
      done_cv_.notify_all();
    });
  }
  ~Query() {
    Leave();
    reading_.join();
  }
  // Closes the connection: the client goes away.
  void Leave() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }
  // The answer, once it came; false after 10 s or when the connection ended without one.
  bool Wait() {
    std::unique_lock lock(mu_);
    return done_cv_.wait_for(lock, 10s, [&] { return done_; }) && answered_;
  }
  const bhttp::response<bhttp::string_body>& answer() const { return answer_; }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  bhttp::response<bhttp::string_body> answer_;
  std::thread reading_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false, answered_ = false;
};

class FairnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg = DefaultConfig();
    cfg.PrometheusAddress = prometheus_.address();
    cfg.BackendAuthUrl = "http://" + identity_.address() + "/whoami";
    cfg.Features.ProjectFairness = true;
    cfg.MaxConcurrentQueries = 1;
    cfg.ProjectMaxConcurrentQueries = 1;
    cfg.ProjectMaxQueuedQueries = 3;
    ASSERT_FALSE(cfg.LogLevel.Set("error").has_value());
    served_ = testing::ServedGateway::Start(cfg, 2);
    ASSERT_NE(served_, nullptr);
  }

  std::unique_ptr<Query> Send(const std::string& project) {
    return std::make_unique<Query>(served_->port(), "tok-" + project);
  }

  // Waits until `n` requests wait in the gateway's queues, as its metrics read them.
  void WaitQueued(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (Metric("scopegate_admission_waiting_requests") == n) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "never " << n << " waiting";
  }

  std::size_t Metric(const std::string& name) {
    const std::string text = served_->gate().metrics->Exposition();
    const std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return 9999;
    return static_cast<std::size_t>(std::stod(text.substr(at + name.size() + 2)));
  }

  StandInServer identity_{[](const RecordedRequest& r) {
    const std::string token(r.headers["X-Auth-Token"]);
    return StandInAction{200, {}, R"({"project_id":")" + token.substr(4) + R"("})"};
  }};
  HeldPrometheus prometheus_;
  std::unique_ptr<testing::ServedGateway> served_;
};

TEST_F(FairnessTest, QuietProjectGoesBeforeTheNoisyBacklogWithinTheLimits) {
  std::vector<std::unique_ptr<Query>> noisy;
  noisy.push_back(Send("noisy"));
  ASSERT_TRUE(prometheus_.WaitArrived(1));
  for (int i = 0; i < 3; ++i) noisy.push_back(Send("noisy"));
  WaitQueued(3);
  auto quiet = Send("quiet");
  WaitQueued(4);

  // Over the noisy project's queue limit: refused at once, Prometheus not asked.
  auto refused = Send("noisy");
  ASSERT_TRUE(refused->Wait());
  EXPECT_EQ(refused->answer().result_int(), 429u);
  EXPECT_EQ(refused->answer()[bhttp::field::retry_after], "5");
  EXPECT_EQ(refused->answer()[bhttp::field::content_type], "application/json");
  EXPECT_EQ(refused->answer().body(),
            R"({"status":"error","errorType":"too_many_requests","error":"too many queries of )"
            R"(this project are waiting: the limit is 3"})");

  // A waiting query whose client leaves is never sent.
  auto leaving = Send("other");
  WaitQueued(5);
  leaving->Leave();
  WaitQueued(4);

  for (int i = 0; i < 5; ++i) {
    prometheus_.ReleaseOne();
    ASSERT_TRUE(prometheus_.WaitArrived(std::min<std::size_t>(i + 2, 5)));
  }
  for (auto& q : noisy) ASSERT_TRUE(q->Wait());
  ASSERT_TRUE(quiet->Wait());
  EXPECT_EQ(quiet->answer().result_int(), 200u);
  // The noisy project's first query was running and its second had the turn before the
  // quiet one came; the quiet one then went before the rest of the backlog.
  EXPECT_EQ(prometheus_.Arrived(),
            (std::vector<std::string>{"noisy", "noisy", "quiet", "noisy", "noisy"}));
  EXPECT_EQ(prometheus_.MostHeld(), 1u);
  EXPECT_EQ(prometheus_.MostHeldOfOneProject(), 1u);
  EXPECT_EQ(Metric("scopegate_admission_refused_total{reason=\"queue_full\"}"), 1u);
}

}  // namespace
}  // namespace scopegate
