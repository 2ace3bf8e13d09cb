// The backends of the forwarding step: the targets the flags name, an https backend's
// verification, the order in which a request asks the primary and its fallback, and the
// whole gateway in front of two stand-in backends that fail in each way a server can.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "src/gateway/backend_target.h"
#include "src/gateway/fail_over.h"
#include "src/gateway/scopegate.h"
#include "tests/gateway/served_gateway.h"
#include "tests/gateway/stand_in_server.h"
#include "tests/gateway/stderr_capture.h"
#include "tests/http/client/stand_in.h"
#include "tests/http/client/test_pki.h"

namespace scopegate {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using std::chrono::seconds;
using testing::RecordedRequest;
using testing::StandInAction;
using testing::StandInServer;
using testing::StderrCapture;

// Each flag value, and the start-up failure it gives (empty: accepted).
TEST(BackendTargetTest, UrlsAndHeadersOfTheFlags) {
  struct Case {
    const char* url;
    const char* fallback;
    std::vector<std::string> headers;
    const char* failure;  // a part of the failure text
  } cases[] = {
      {"http://127.0.0.1:9090", "", {}, ""},
      {"https://engine.example:8443/select/0/prometheus/", "", {"X-Scope-OrgID: t1"}, ""},
      {"http://a:1/p", "http://b:1/p", {"Authorization: Basic dTpw", "X-A:b"}, ""},
      {"ftp://a:1", "", {}, "the scheme must be http or https"},
      {"127.0.0.1:9090", "", {}, "the scheme must be http or https"},
      {"http://a:1/?x=1", "", {}, "a URL with a query is not accepted"},
      {"http://a:1/#top", "", {}, "a URL with a fragment is not accepted"},
      {"http://user:hunter2@a:1/", "", {}, "a URL with user information is not accepted"},
      {"http://a:abc/", "", {}, "invalid port"},
      {"http:///p", "", {}, "the URL names no host"},
      {"http://a:1", "http://A:1/", {}, "the fallback is the primary backend"},
      {"http://a", "http://a:80", {}, "the fallback is the primary backend"},
      {"http://a:1", "http://u:hunter2@b:1", {}, "prometheus-fallback-url: a URL with user"},
      {"http://a:1", "", {"X-Token"}, "expected \"Name: value\""},
      {"http://a:1", "", {"Bad Name: hunter2"}, "\"Bad Name\" is not a header name"},
      {"http://a:1", "", {": hunter2"}, "is not a header name"},
      {"http://a:1", "", {"X-Token: hunter2\r\nX-Other: 1"}, "the value holds a line break"},
      {"http://a:1", "", {"host: hunter2"}, "Scopegate sets this field itself"},
      {"http://a:1", "", {"Content-Length: 1"}, "Scopegate sets this field itself"},
      {"http://a:1", "", {"ACCEPT-ENCODING: br"}, "Scopegate sets this field itself"},
      {"http://a:1", "", {"Connection: close"}, "Scopegate sets this field itself"},
      {"http://a:1", "", {"Transfer-Encoding: chunked"}, "Scopegate sets this field itself"},
  };
  for (const Case& c : cases) {
    Config cfg = DefaultConfig();
    cfg.PrometheusUrl = c.url;
    cfg.PrometheusFallbackUrl = c.fallback;
    cfg.PrometheusHeaders = c.headers;
    auto targets = BackendTargets(cfg);
    const std::string failure = targets.ok() ? "" : targets.error();
    if (*c.failure == '\0') {
      EXPECT_TRUE(targets.ok()) << c.url << ": " << failure;
      continue;
    }
    EXPECT_NE(failure.find(c.failure), std::string::npos) << c.url << ": " << failure;
    EXPECT_EQ(failure.find("hunter2"), std::string::npos) << "a secret shown: " << failure;
  }
}

TEST(BackendTargetTest, TargetsKeepThePrefixAndShareTheHeaders) {
  Config cfg = DefaultConfig();
  cfg.PrometheusUrl = "https://engine:8443/select/0/prometheus//";
  cfg.PrometheusFallbackUrl = "http://replica:9090";
  cfg.PrometheusHeaders = {"X-Scope-OrgID:  tenant 1 ", "X-Scope-OrgID: tenant 2"};
  auto targets = BackendTargets(cfg);
  ASSERT_TRUE(targets.ok()) << targets.error();
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ((*targets)[0].base.buffer(), "https://engine:8443/select/0/prometheus");
  EXPECT_EQ((*targets)[1].base.buffer(), "http://replica:9090");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Scope-OrgID", "tenant 1"}, {"X-Scope-OrgID", "tenant 2"}};
  EXPECT_EQ((*targets)[0].headers, headers);
  EXPECT_EQ((*targets)[1].headers, headers);

  cfg = DefaultConfig();  // the address alone: one plain-HTTP target
  auto address = BackendTargets(cfg);
  ASSERT_TRUE(address.ok());
  ASSERT_EQ(address->size(), 1u);
  EXPECT_EQ(address->front().base.buffer(), "http://127.0.0.1:9090");
}

// The order of the backends after each event, at the time it is asked, and readiness.
TEST(FailOverTest, FailedBackendsBackOffThenComeFirstAgain) {
  const FailOver::Clock::time_point t0{};
  constexpr std::size_t kNone = 9;
  struct Step {
    std::size_t failed = kNone;    // this backend failed at `at`
    std::size_t answered = kNone;  // or this one answered
    FailOver::Clock::duration at;
    std::vector<std::size_t> order;  // asked at `at`, after the event
    bool ready;
  } steps[] = {
      {kNone, kNone, seconds(0), {0, 1}, true},
      {0, kNone, seconds(1), {1, 0}, true},
      {kNone, kNone, seconds(10), {1, 0}, true},  // still within the back-off
      {kNone, kNone, seconds(11), {0, 1}, true},  // asked first again
      {1, kNone, seconds(12), {0, 1}, false},  // both failed their last exchange
      {0, kNone, seconds(13), {0, 1}, false},  // both back off: configuration order
      {kNone, kNone, seconds(22), {1, 0}, false},  // the fallback's back-off ends first
      {kNone, 0, seconds(22), {0, 1}, true},      // an answer ends the back-off at once
  };
  FailOver f(2);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    if (s.failed != kNone) f.failed(s.failed, t0 + s.at);
    if (s.answered != kNone) f.answered(s.answered);
    FailOver::Order o = f.order(t0 + s.at);
    EXPECT_EQ(std::vector<std::size_t>(o.backends.begin(), o.backends.begin() + o.count), s.order)
        << "step " << i;
    EXPECT_EQ(f.ready(), s.ready) << "step " << i;
  }

  FailOver alone(1);
  alone.failed(0, t0);
  EXPECT_EQ(alone.order(t0).count, 1u);  // a lone backend is always asked
  EXPECT_FALSE(alone.ready());
}

// An https backend is verified against the default trust store (SSL_CERT_FILE here), as the
// identity services are: a certificate of the trusted CA is accepted, another refused
// before any request is sent.
TEST(BackendTlsTest, HttpsBackendsAreVerified) {
  http::TestCa trusted("trusted CA"), stranger("stranger CA");
  const auto ca_file = std::filesystem::temp_directory_path() /
                       ("backends_test_ca_" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca_file) << trusted.cert_pem();
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  for (const http::TestCa* ca : {&trusted, &stranger}) {
    const bool trusted_ca = ca == &trusted;
    SCOPED_TRACE(trusted_ca ? "trusted" : "stranger");
    http::IssuedCert leaf = ca->Issue("DNS:localhost,IP:127.0.0.1");
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain(asio::buffer(leaf.cert_pem));
    tls.use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
    http::ClientStandIn server(
        [](const http::ClientStandIn::Seen&) {
          return http::ClientStandIn::Reply{http::ClientStandIn::Answer(200, "{}")};
        },
        &tls);
    metrics::Metrics counted;
    auto target = TargetOfUrl("prometheus-url",
                              "https://127.0.0.1:" + std::to_string(server.port()) + "/p");
    ASSERT_TRUE(target.ok()) << target.error();
    auto backend = BackendClient::New(std::move(*target), metrics::Backend::kPrimary, {}, counted);
    auto request = backend->requestTo("/api/v1/query", nullptr);
    ASSERT_TRUE(request.ok());
    asio::io_context io;
    std::optional<Result<BackendClient::Answer>> answer;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto a = co_await backend->exchange(std::move(*request));
          answer.emplace(std::move(a));
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(answer.has_value());
    if (trusted_ca) {
      ASSERT_TRUE(answer->ok()) << answer->error();
      EXPECT_EQ((*answer)->body, "{}");
      ASSERT_EQ(server.seen().size(), 1u);
      EXPECT_EQ(server.seen()[0].target, "/p/api/v1/query");
    } else {
      ASSERT_FALSE(answer->ok());
      EXPECT_NE(answer->error().find("tls: failed to verify certificate"), std::string::npos)
          << answer->error();
      EXPECT_TRUE(server.seen().empty());
    }
  }
  unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(ca_file);
}

struct Answer {
  unsigned status = 0;
  std::string body;
};

constexpr const char* kSecret = "tenant-secret-5e8c";
const std::string kPrimaryBody = R"({"status":"success","data":{"from":"primary"}})";
const std::string kFallbackBody = R"({"status":"success","data":{"from":"fallback"}})";

// The gateway with a primary at a path prefix and a fallback, both stand-ins, with a static
// header and an answer timeout of one second.
class BackendsTest : public ::testing::Test {
 protected:
  void Start(std::string primary_url) {
    Config cfg = DefaultConfig();
    cfg.PrometheusAddress.clear();
    cfg.PrometheusUrl = std::move(primary_url);
    cfg.PrometheusFallbackUrl = "http://" + fallback_.address() + "/";
    cfg.PrometheusHeaders = {std::string("X-Scope-OrgID: ") + kSecret};
    cfg.PrometheusAnswerTimeout = 1;
    cfg.BackendAuthUrl = "http://" + identity_.address() + "/whoami";
    ASSERT_FALSE(cfg.LogLevel.Set("debug").has_value());
    served_ = testing::ServedGateway::Start(cfg, 1);
    ASSERT_NE(served_, nullptr);
  }
  void SetUp() override { Start("http://" + primary_.address() + "/engine/"); }

  Answer Query(const std::string& query = "up") {
    const std::string raw = "GET /api/v1/query?query=" + query +
                            " HTTP/1.1\r\nHost: x\r\nX-Auth-Token: tok-p1\r\n\r\n";
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), served_->port()});
    asio::write(s, asio::buffer(raw));
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    boost::system::error_code ec;
    bhttp::read(s, buf, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    return Answer{res.result_int(), res.body()};
  }

  std::string Exposition() { return served_->gate().metrics->Exposition(); }

  StderrCapture log_;
  StandInServer primary_{[](const RecordedRequest&) {
    return StandInAction{200, {{"Content-Type", "application/json"}}, kPrimaryBody};
  }};
  StandInServer fallback_{[](const RecordedRequest&) {
    return StandInAction{200, {{"Content-Type", "application/json"}}, kFallbackBody};
  }};
  StandInServer identity_{[](const RecordedRequest& r) {
    if (r.headers["X-Auth-Token"] == "tok-p1") return StandInAction{200, {}, R"({"project_id":"p1"})"};
    return StandInAction{401, {}, ""};
  }};
  std::unique_ptr<testing::ServedGateway> served_;
};

// The primary gets the confined query under its prefix with the static header, and the
// header's value shows in no log record and no metric, even at debug level.
TEST_F(BackendsTest, PrefixAndHeadersReachTheBackend) {
  Answer a = Query();
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, kPrimaryBody);
  auto sent = primary_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/engine/api/v1/query?query=up%7Bproject_id%3D%22p1%22%7D");
  EXPECT_EQ(sent[0].headers["X-Scope-OrgID"], kSecret);
  EXPECT_TRUE(fallback_.Requests().empty());
  EXPECT_NE(log_.Text().find("/engine/api/v1/query"), std::string::npos) << log_.Text();
  EXPECT_EQ(log_.Text().find(kSecret), std::string::npos);
  EXPECT_EQ(Exposition().find(kSecret), std::string::npos);
}

// Each way the primary can fail before an answer, and each status of a server that could
// not serve, sends the request once to the fallback, whose answer is relayed; any other
// answer of the primary, success or refusal, is relayed as it is.
TEST_F(BackendsTest, EachFaultFailsOverAndOtherAnswersDoNot) {
  struct Case {
    const char* name;
    StandInAction primary;
    bool fails_over;
  };
  StandInAction closes;
  closes.status = 0;
  closes.close = true;
  StandInAction stalls{200, {}, kPrimaryBody};
  stalls.delay = std::chrono::milliseconds(1500);  // past the one-second answer timeout
  const Case cases[] = {
      {"closed before an answer", closes, true},
      {"no answer in time", stalls, true},
      {"502", StandInAction{502, {}, "bad gateway"}, true},
      {"503", StandInAction{503, {}, R"({"status":"error","errorType":"timeout"})"}, true},
      {"504", StandInAction{504, {}, "gateway timeout"}, true},
      {"200", StandInAction{200, {}, kPrimaryBody}, false},
      {"400", StandInAction{400, {}, R"({"status":"error","errorType":"bad_data"})"}, false},
      {"422", StandInAction{422, {}, R"({"status":"error","errorType":"execution"})"}, false},
      {"500", StandInAction{500, {}, "internal"}, false},
  };
  int fail_overs = 0;
  for (const Case& c : cases) {
    // A new gateway for each case: a failure makes the primary back off.
    Start("http://" + primary_.address() + "/engine");
    primary_.SetScript([&c](const RecordedRequest&) { return c.primary; });
    const std::size_t primary_before = primary_.Requests().size();
    const std::size_t fallback_before = fallback_.Requests().size();
    Answer a = Query();
    EXPECT_EQ(primary_.Requests().size() - primary_before, 1u) << c.name;
    EXPECT_EQ(fallback_.Requests().size() - fallback_before, c.fails_over ? 1u : 0u) << c.name;
    if (c.fails_over) {
      ++fail_overs;
      EXPECT_EQ(a.status, 200u) << c.name;
      EXPECT_EQ(a.body, kFallbackBody) << c.name;
      EXPECT_NE(Exposition().find("scopegate_backend_failovers_total 1"), std::string::npos)
          << c.name;
      // The fallback gets the same confined request, with the header.
      const RecordedRequest last = fallback_.Requests().back();
      EXPECT_EQ(last.target, "/api/v1/query?query=up%7Bproject_id%3D%22p1%22%7D") << c.name;
      EXPECT_EQ(last.headers["X-Scope-OrgID"], kSecret) << c.name;
    } else {
      EXPECT_EQ(a.status, c.primary.status) << c.name;
      EXPECT_EQ(a.body, c.primary.body) << c.name;
    }
  }
  EXPECT_GT(fail_overs, 0);
  EXPECT_EQ(log_.Text().find(kSecret), std::string::npos);
}

// After a failure the primary backs off: the next requests go straight to the fallback.
// When both fail the client gets 500, as with one backend, and readiness is lost until a
// backend answers again.
TEST_F(BackendsTest, FailedPrimaryBacksOffAndBothFailingIs500) {
  primary_.SetScript([](const RecordedRequest&) { return StandInAction{503, {}, "down"}; });
  EXPECT_TRUE(served_->gate().backendsReady());  // nothing tried yet
  EXPECT_EQ(Query().body, kFallbackBody);
  EXPECT_EQ(Query().body, kFallbackBody);
  EXPECT_EQ(Query().body, kFallbackBody);
  EXPECT_EQ(primary_.Requests().size(), 1u);
  EXPECT_EQ(fallback_.Requests().size(), 3u);
  EXPECT_TRUE(served_->gate().backendsReady());

  fallback_.SetScript([](const RecordedRequest&) { return StandInAction{502, {}, "down"}; });
  Answer both = Query();  // the fallback first, then the primary, once each
  EXPECT_EQ(both.status, 503u);  // the last answer, relayed as one backend's would be
  EXPECT_EQ(both.body, "down");
  EXPECT_EQ(primary_.Requests().size(), 2u);
  EXPECT_EQ(fallback_.Requests().size(), 4u);
  EXPECT_FALSE(served_->gate().backendsReady());

  primary_.SetScript([](const RecordedRequest&) {
    return StandInAction{200, {{"Content-Type", "application/json"}}, kPrimaryBody};
  });
  EXPECT_EQ(Query().body, kPrimaryBody);  // both back off: the primary is asked first
  EXPECT_TRUE(served_->gate().backendsReady());
  EXPECT_EQ(Query().body, kPrimaryBody);  // and stays first once it answered
}

TEST_F(BackendsTest, BothUnreachableIs500WithTheFailureLogged) {
  served_.reset();
  Config cfg = DefaultConfig();
  cfg.PrometheusUrl = "http://127.0.0.1:1";
  cfg.PrometheusFallbackUrl = "http://127.0.0.1:2";
  cfg.BackendAuthUrl = "http://" + identity_.address() + "/whoami";
  ASSERT_FALSE(cfg.LogLevel.Set("info").has_value());
  served_ = testing::ServedGateway::Start(cfg, 1);
  ASSERT_NE(served_, nullptr);
  Answer a = Query();
  EXPECT_EQ(a.status, 500u);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("the primary backend failed"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1:2/api/v1/query"), std::string::npos) << log;
  EXPECT_FALSE(served_->gate().backendsReady());
}

}  // namespace
}  // namespace scopegate
