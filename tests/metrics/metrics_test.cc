// Scopegate's own metrics, read the way an operator reads them: a real Scopegate (real
// authentication stage, query worker and server) in front of a stand-in identity service
// and a stand-in Prometheus, scraped through the internal listener after each outcome.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "src/gateway/scopegate.h"
#include "src/metrics/internal_listener.h"
#include "tests/gateway/served_gateway.h"
#include "tests/gateway/stand_in_server.h"

namespace scopegate {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using testing::RecordedRequest;
using testing::StandInAction;
using testing::StandInServer;
using namespace std::chrono_literals;

using Series = std::map<std::string, double>;  // "name{labels}" -> value

// Reads the sample lines of a text exposition.
Series ParseExposition(const std::string& text) {
  Series out;
  std::size_t start = 0;
  // A line counts once its newline is found, so text after the last newline is not read.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, so a space inside a label value does no harm: `a{b="c d"}
    // 3` gives the key `a{b="c d"}` and 3. This holds as long as no timestamp follows the value.
    std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// Makes one blocking exchange on a connection of its own. An empty token sends no X-Auth-Token
// header at all, and a failed connect, write or read throws.
Answer Get(unsigned short port, const std::string& target, const std::string& token = "") {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "x");
  if (!token.empty()) req.set("X-Auth-Token", token);
  // Asks the server to close after the answer, so these requests leave no idle client connection
  // behind for the connection gauge to count.
  req.keep_alive(false);
  bhttp::write(s, req);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  return Answer{res.result_int(), std::string(res[bhttp::field::content_type]), res.body()};
}

// Binding to port 0 lets the kernel pick a free port. With its listener gone, a connect to it on
// loopback is refused at once, so the Keystone case need not wait for a timeout.
unsigned short ClosedPort() {
  asio::io_context ctx;
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();  // closed again when `a` goes
}

// The identity stand-in refuses the token "refused", answers "slow" tokens after 300 ms and
// grants every other token project p1. Prometheus closes the connection on queries that
// name "down" and answers the rest.
StandInAction Identity(const RecordedRequest& r) {
  std::string token(r.headers["X-Auth-Token"]);
  if (token == "refused") return StandInAction{401, {}, "{}"};
  StandInAction grant{200, {{"Content-Type", "application/json"}}, R"({"project_id":"p1"})"};
  // A prefix test: "slow-burst" is delayed. The wait keeps the first check in flight while the
  // other requests of a burst arrive and join it.
  if (token.rfind("slow", 0) == 0) grant.delay = 300ms;
  return grant;
}

StandInAction Prometheus(const RecordedRequest& r) {
  if (r.target.find("down") != std::string::npos) return StandInAction{0, {}, "", 0ms, "", true};
  return StandInAction{200, {{"Content-Type", "application/json"}}, R"({"status":"success"})"};
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The error records of failing cases are not what these tests read.
    null_fd_ = ::open("/dev/null", O_WRONLY);
    saved_stderr_ = ::dup(STDERR_FILENO);
    ::dup2(null_fd_, STDERR_FILENO);

    Config cfg = DefaultConfig();
    cfg.PrometheusAddress = prometheus_.address();
    cfg.BackendAuthUrl = "http://" + identity_.address() + "/whoami";
    cfg.KeystoneAddress = "127.0.0.1:" + std::to_string(ClosedPort());  // Keystone is down
    cfg.Features.MetadataApi = true;
    ASSERT_FALSE(cfg.LogLevel.Set("info").has_value());
    served_ = testing::ServedGateway::Start(cfg, 2);
    ASSERT_NE(served_, nullptr);
    auto internal = metrics::InternalListener::Start("127.0.0.1:0", *served_->gate().metrics,
                                                     served_->server(), [] { return true; });
    ASSERT_TRUE(internal.ok()) << internal.error();
    internal_ = std::move(*internal);
    for (int i = 0; i < 500 && !served_->server().accepting(); ++i) {
      std::this_thread::sleep_for(2ms);
    }
  }

  void TearDown() override {
    // The listener goes before the gateway whose metrics and server it was given.
    internal_.reset();
    served_.reset();
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    ::close(null_fd_);
  }

  std::string ScrapeText() {
    Answer a = Get(internal_->port(), "/metrics");
    // EXPECT and not ASSERT, as ASSERT returns without a value and can't be used in a method that
    // gives a string.
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.content_type, "text/plain; version=0.0.4; charset=utf-8");
    return a.body;
  }
  Series Scrape() { return ParseExposition(ScrapeText()); }

  // Sends `count` requests for `target` with `token` at the same time; gives their statuses.
  std::vector<unsigned> Burst(int count, const std::string& token, const std::string& target) {
    // Sized before the threads start, so each thread writes its own element without a lock and the
    // vector never moves under them.
    std::vector<unsigned> statuses(count);
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
      // `i` is captured by value, since the loop changes it while earlier clients still run.
      clients.emplace_back([&, i] { statuses[i] = Get(served_->port(), target, token).status; });
    }
    // The statuses may be read only after every client is joined.
    for (auto& c : clients) c.join();
    return statuses;
  }

  int null_fd_ = -1, saved_stderr_ = -1;
  StandInServer identity_{Identity};
  StandInServer prometheus_{Prometheus};
  std::unique_ptr<testing::ServedGateway> served_;
  std::unique_ptr<metrics::InternalListener> internal_;
};

const std::string kLongToken(120, 'k');  // over 100 bytes: Keystone's

constexpr const char* kOk = R"(scopegate_http_requests_total{code="200",handler="/api/v1/query"})";
constexpr const char* k401 = R"(scopegate_http_requests_total{code="401",handler="/api/v1/query"})";
constexpr const char* k500 = R"(scopegate_http_requests_total{code="500",handler="/api/v1/query"})";
constexpr const char* kLabelValues =
    R"(scopegate_http_requests_total{code="200",handler="/api/v1/label/:name/values"})";
constexpr const char* kRequestTimes =
    R"(scopegate_http_request_duration_seconds_count{handler="/api/v1/query"})";
constexpr const char* kGranted =
    R"(scopegate_identity_validations_total{outcome="granted",service="session"})";
constexpr const char* kRefused =
    R"(scopegate_identity_validations_total{outcome="refused",service="session"})";
constexpr const char* kKeystoneFailed =
    R"(scopegate_identity_validations_total{outcome="failed",service="keystone"})";
constexpr const char* kSessionTimes =
    R"(scopegate_identity_validation_duration_seconds_count{service="session"})";
constexpr const char* kKeystoneTimes =
    R"(scopegate_identity_validation_duration_seconds_count{service="keystone"})";
constexpr const char* kHits = "scopegate_token_cache_hits_total";
constexpr const char* kMisses = "scopegate_token_cache_misses_total";
constexpr const char* kCollapsed = "scopegate_identity_collapsed_requests_total";
constexpr const char* kAnswered = R"(scopegate_backend_requests_total{backend="primary",outcome="answered"})";
constexpr const char* kBackendFailed = R"(scopegate_backend_requests_total{backend="primary",outcome="failed"})";
constexpr const char* kBackendTimes =
    R"(scopegate_backend_request_duration_seconds_count{backend="primary"})";
constexpr const char* kCounted[] = {
    kOk,           k401,           k500,  kLabelValues, kRequestTimes, kGranted,
    kRefused,      kKeystoneFailed, kSessionTimes, kKeystoneTimes, kHits, kMisses,
    kCollapsed,    kAnswered,      kBackendFailed, kBackendTimes,
};

TEST_F(MetricsTest, EachOutcomeMovesExactlyItsCounters) {
  struct Step {
    int concurrent;
    std::string token;
    std::string target;
    unsigned status;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::map<std::string, double> moved;  // every other series of kCounted stays put
  };
  // Two cases show the arithmetic. In "cache hit" the first of three requests misses and asks the
  // identity service, and the next two hit: 1 miss, 2 hits, 1 grant, 3 backend answers. In
  // "collapsed burst" five requests miss while one slow check runs, and four wait for its result:
  // 5 misses, 4 collapsed, 1 grant, 5 backend answers.
  const Case cases[] = {
      {"granted",
       {{1, "t-granted", "/api/v1/query?query=up", 200}},
       {{kOk, 1}, {kRequestTimes, 1}, {kGranted, 1}, {kSessionTimes, 1}, {kMisses, 1},
        {kAnswered, 1}, {kBackendTimes, 1}}},
      {"refused",
       {{1, "refused", "/api/v1/query?query=up", 401}},
       {{k401, 1}, {kRequestTimes, 1}, {kRefused, 1}, {kSessionTimes, 1}, {kMisses, 1}}},
      {"identity down",
       {{1, kLongToken, "/api/v1/query?query=up", 500}},
       {{k500, 1}, {kRequestTimes, 1}, {kKeystoneFailed, 1}, {kKeystoneTimes, 1},
        {kMisses, 1}}},
      {"cache hit",
       {{1, "t-hit", "/api/v1/query?query=up", 200},
        {1, "t-hit", "/api/v1/query?query=up", 200},
        {1, "t-hit", "/api/v1/query?query=up", 200}},
       {{kOk, 3}, {kRequestTimes, 3}, {kGranted, 1}, {kSessionTimes, 1}, {kMisses, 1},
        {kHits, 2}, {kAnswered, 3}, {kBackendTimes, 3}}},
      {"collapsed burst",
       {{5, "slow-burst", "/api/v1/query?query=up", 200}},
       {{kOk, 5}, {kRequestTimes, 5}, {kGranted, 1}, {kSessionTimes, 1}, {kMisses, 5},
        {kCollapsed, 4}, {kAnswered, 5}, {kBackendTimes, 5}}},
      {"a route with a parameter in its path",
       {{1, "t-values", "/api/v1/label/job/values", 200}},
       {{kLabelValues, 1}, {kGranted, 1}, {kSessionTimes, 1}, {kMisses, 1}, {kAnswered, 1},
        {kBackendTimes, 1}}},
      {"backend down",
       {{1, "t-down", "/api/v1/query?query=down", 500}},
       {{k500, 1}, {kRequestTimes, 1}, {kGranted, 1}, {kSessionTimes, 1}, {kMisses, 1},
        {kBackendFailed, 1}, {kBackendTimes, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so what is checked is the difference between two scrapes and not
    // the totals.
    Series before = Scrape();
    for (const Step& step : c.steps) {
      for (unsigned status : Burst(step.concurrent, step.token, step.target)) {
        EXPECT_EQ(status, step.status);
      }
    }
    // This scrape follows the last answer without a wait, so a request must already be counted by
    // the time its client has read the answer.
    Series after = Scrape();
    for (const char* series : kCounted) {
      auto moved = c.moved.find(series);
      // A labelled series may be absent until its first event; operator[] then gives 0, so its
      // first appearance with 1 counts as a move of 1.
      EXPECT_EQ(after[series] - before[series], moved == c.moved.end() ? 0 : moved->second)
          << series;
    }
  }
}

TEST_F(MetricsTest, GaugesFollowConnectionsAndTheCache) {
  // Three clients keep their connections open after an answer each.
  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), served_->port()});
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/api/v1/query?query=up", 11};
    req.set(bhttp::field::host, "x");
    req.set("X-Auth-Token", "gauge-" + std::to_string(i));
    bhttp::write(clients.back(), req);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(clients.back(), buf, res);
    EXPECT_EQ(res.result_int(), 200u);
  }
  Series s = Scrape();
  EXPECT_EQ(s["scopegate_client_connections_open"], 3);
  EXPECT_EQ(s["scopegate_token_cache_entries"], 3);
  // Each answered exchange left its connection to Prometheus idle in a worker's pool.
  const std::string open = R"(scopegate_backend_connections_open{backend="primary"})";
  const std::string idle = R"(scopegate_backend_connections_idle{backend="primary"})";
  EXPECT_GE(s[idle], 1);
  EXPECT_EQ(s[open], s[idle]);
  EXPECT_EQ(s[open], prometheus_.Connections());

  clients.clear();
  for (int i = 0; i < 500 && Scrape()["scopegate_client_connections_open"] != 0; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(Scrape()["scopegate_client_connections_open"], 0);
}

TEST_F(MetricsTest, ScrapePassesPromtool) {
  Burst(1, "t-lint", "/api/v1/query?query=up");
  // A refusal as well as a grant, so that the linted text holds samples of both outcomes.
  Burst(1, "refused", "/api/v1/query?query=up");
  std::string text = ScrapeText();
  EXPECT_NE(text.find("# TYPE scopegate_http_request_duration_seconds histogram"),
            std::string::npos);
  EXPECT_NE(text.find("scopegate_build_info{version=\""), std::string::npos);
  // The text goes to promtool's standard input, and its output is dropped as the exit status is
  // all that is read.
  FILE* promtool = ::popen("promtool check metrics >/dev/null 2>&1", "w");
  ASSERT_NE(promtool, nullptr);
  std::fwrite(text.data(), 1, text.size(), promtool);
  // pclose ends the input, waits for promtool and gives its status. A missing promtool fails here
  // too, since the shell then exits with a status other than 0.
  EXPECT_EQ(::pclose(promtool), 0) << text;
}

// Every metric that the dashboard and the alerting rules in dist/ read is one Scopegate
// exposes.
TEST_F(MetricsTest, DistFilesNameExposedMetrics) {
  // One request, so that labelled series have samples to be found.
  Burst(1, "t-dist", "/api/v1/query?query=up");
  const std::string text = ScrapeText();
  for (const char* file : {"scopegate-dashboard.json", "scopegate-alerts.yml"}) {
    std::ifstream in(std::string(SCOPEGATE_DIST_DIR) + "/" + file);
    std::stringstream content;
    content << in.rdbuf();
    const std::string s = content.str();
    static const std::regex kName("scopegate_[a-z_]+");
    int names = 0;
    for (std::sregex_iterator it(s.begin(), s.end(), kName), end; it != end; ++it, ++names) {
      // The leading newline ties the match to the start of a sample line. Names such as a
      // histogram's `_count` stand there, while its TYPE line names just the base metric.
      EXPECT_NE(text.find("\n" + it->str()), std::string::npos) << file << ": " << it->str();
    }
    // A file that can't be opened reads as empty and would pass the loop with nothing checked;
    // this bound makes it fail.
    EXPECT_GT(names, 5) << file;
  }
}

TEST_F(MetricsTest, NoLabelHoldsACredentialOrAProject) {
  Burst(1, "secret-token-1", "/api/v1/query?query=up");
  std::string text = ScrapeText();
  EXPECT_EQ(text.find("secret-token-1"), std::string::npos);
  EXPECT_EQ(text.find("p1"), std::string::npos);
  EXPECT_EQ(text.find("query=up"), std::string::npos);
}

TEST_F(MetricsTest, HealthReadinessAndOtherPaths) {
  struct Case {
    const char* target;
    unsigned status;
    const char* body;
  };
  // The third case is a valid route on the main server; the internal port must not answer it.
  const Case cases[] = {
      {"/-/healthy", 200, "Scopegate is Healthy.\n"},
      {"/-/ready", 200, "Scopegate is Ready.\n"},
      {"/api/v1/query?query=up", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Answer a = Get(internal_->port(), c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  // Stopping the gateway leaves the internal listener running: readiness falls to 503 while health
  // stays 200.
  served_->Stop();
  Answer a = Get(internal_->port(), "/-/ready");
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(Get(internal_->port(), "/-/healthy").status, 200u);
}

TEST(InternalListenerTest, BindFailureGivesTheListenersMessage) {
  metrics::Metrics counted;
  auto main = http::Server::Listen("127.0.0.1:0", http::Router(), {}, 1);
  ASSERT_TRUE(main.ok());
  const std::string taken = "127.0.0.1:" + std::to_string((*main)->port());
  auto internal = metrics::InternalListener::Start(taken, counted, **main, [] { return true; });
  ASSERT_FALSE(internal.ok());
  EXPECT_EQ(internal.error(), "listen tcp " + taken + ": bind: Address already in use");
}

}  // namespace
}  // namespace scopegate
