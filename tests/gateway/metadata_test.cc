// The metadata endpoints inside one process: the real routes of Scopegate (with and without
// the "metadata-api" feature), the real authentication against a stand-in session backend
// and the metadata workers in front of a stand-in Prometheus.
#include <memory>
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

#include "src/gateway/scopegate.h"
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

constexpr const char* kOk = R"({"status":"success","data":[]})";

struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

class MetadataTest : public ::testing::Test {
 protected:
  void Start(bool metadata_api) {
    Config cfg = DefaultConfig();
    cfg.PrometheusAddress = prometheus_.address();
    cfg.BackendAuthUrl = "http://" + identity_.address() + "/whoami";
    cfg.Features.MetadataApi = metadata_api;
    ASSERT_FALSE(cfg.LogLevel.Set("error").has_value());
    served_ = testing::ServedGateway::Start(cfg, 1);
    ASSERT_NE(served_, nullptr);
  }

  // One request with the token `token` (none when empty) and a form body when `body` is set.
  Answer Send(const std::string& method, const std::string& target, const std::string& token,
              const std::string& body = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
    if (!token.empty()) raw += "X-Auth-Token: " + token + "\r\n";
    if (!body.empty()) raw += "Content-Type: application/x-www-form-urlencoded\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), served_->port()});
    asio::write(s, asio::buffer(raw));
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    boost::system::error_code ec;
    bhttp::read(s, buf, p, ec);
    EXPECT_FALSE(ec) << ec.message();
    return Answer{p.get().result_int(), std::string(p.get()[bhttp::field::content_type]),
                  p.get().body()};
  }

  // Prometheus answers every request with kOk.
  StandInServer prometheus_{[](const RecordedRequest&) {
    return StandInAction{200, {{"Content-Type", "application/json"}}, kOk};
  }};
  // The session backend knows a p1 member and an administrator.
  StandInServer identity_{[](const RecordedRequest& r) {
    const auto token = r.headers["X-Auth-Token"];
    if (token == "tok-p1") return StandInAction{200, {}, R"({"project_id":"p1"})"};
    if (token == "tok-admin") {
      return StandInAction{200, {}, R"({"project_id":"ops","is_superuser":true})"};
    }
    return StandInAction{401, {}, ""};
  }};
  std::unique_ptr<testing::ServedGateway> served_;
};

struct RouteCase {
  const char* method;
  const char* target;
  unsigned off;  // status without the feature
  unsigned on;   // status with it (200: forwarded)
};

// The query routes are there either way; the metadata routes only with the feature; every
// other Prometheus path stays 404.
constexpr RouteCase kRoutes[] = {
    {"GET", "/api/v1/query?query=up", 200, 200},
    {"POST", "/api/v1/query_range?query=up", 200, 200},
    {"GET", "/api/v1/series?match[]=up", 404, 200},
    {"POST", "/api/v1/series?match[]=up", 404, 200},
    {"GET", "/api/v1/labels", 404, 200},
    {"POST", "/api/v1/labels", 404, 200},
    {"GET", "/api/v1/label/job/values", 404, 200},
    {"POST", "/api/v1/label/job/values", 404, 405},
    {"GET", "/api/v1/query_exemplars?query=up", 404, 200},
    {"POST", "/api/v1/query_exemplars?query=up", 404, 200},
    {"GET", "/api/v1/status/buildinfo", 404, 200},
    {"GET", "/api/v1/series/?match[]=up", 404, 301},
    {"GET", "/API/v1/Label/job/values", 404, 301},
    {"GET", "/api/v1/targets", 404, 404},
    {"GET", "/api/v1/targets/metadata", 404, 404},
    {"GET", "/api/v1/rules", 404, 404},
    {"GET", "/api/v1/alerts", 404, 404},
    {"GET", "/api/v1/alertmanagers", 404, 404},
    {"GET", "/api/v1/status/config", 404, 404},
    {"GET", "/api/v1/status/flags", 404, 404},
    {"GET", "/api/v1/status/runtimeinfo", 404, 404},
    {"GET", "/api/v1/status/tsdb", 404, 404},
    {"POST", "/api/v1/admin/tsdb/snapshot", 404, 404},
    {"POST", "/api/v1/admin/tsdb/delete_series?match[]=up", 404, 404},
    {"GET", "/federate?match[]=up", 404, 404},
};

void CheckRoutes(MetadataTest& t, bool on, const StandInServer& prometheus,
                 std::function<Answer(const char*, const char*)> send) {
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (on ? " (on)" : " (off)"));
    const size_t before = prometheus.Requests().size();
    Answer a = send(c.method, c.target);
    const unsigned want = on ? c.on : c.off;
    EXPECT_EQ(a.status, want) << a.body;
    if (want == 404) {
      EXPECT_EQ(a.body, "404 page not found\n");
    }
    EXPECT_EQ(prometheus.Requests().size(), before + (want == 200 ? 1 : 0));
  }
}

TEST_F(MetadataTest, RoutesWithoutTheFeature) {
  Start(false);
  CheckRoutes(*this, false, prometheus_,
              [this](const char* m, const char* t) { return Send(m, t, "tok-p1"); });
}

TEST_F(MetadataTest, RoutesWithTheFeature) {
  Start(true);
  CheckRoutes(*this, true, prometheus_,
              [this](const char* m, const char* t) { return Send(m, t, "tok-p1"); });
}

// What reaches Prometheus: the same method and path, no body, every match[] confined, the
// project's selector where label lookups name none, all_projects dropped, everything else
// kept; keys in ascending order.
TEST_F(MetadataTest, ForwardedRequests) {
  Start(true);
  const std::string p1 = "%7Bproject_id%3D%22p1%22%7D";  // {project_id="p1"}
  // Large ones, whose forwarded query is escaped as it is sent: 12,000 selectors, and a
  // query of 12,000 "or" operands.
  std::string many, many_forwarded, chain = "up", chain_forwarded = "up" + p1;
  for (int i = 0; i < 12000; ++i) {
    many += "match[]=up&";
    many_forwarded += "match%5B%5D=up" + p1 + "&";
    chain += "+or+up";
    chain_forwarded += "+or+up" + p1;
  }
  struct Case {
    std::string method, target, token, body, forwarded;
  } cases[] = {
      {"POST", "/api/v1/series", "tok-p1", many + "start=5&all_projects=true",
       "/api/v1/series?" + many_forwarded + "start=5"},
      {"GET", "/api/v1/query_exemplars?start=1&query=" + chain, "tok-p1", "",
       "/api/v1/query_exemplars?query=" + chain_forwarded + "&start=1"},
      {"GET", "/api/v1/series?match[]=up&start=1&end=2", "tok-p1", "",
       "/api/v1/series?end=2&match%5B%5D=up" + p1 + "&start=1"},
      {"GET", "/api/v1/series?match%5B%5D=%7Bproject_id%3D%22p2%22%7D&match[]=up", "tok-p1", "",
       "/api/v1/series?match%5B%5D=%7Bproject_id%3D%22p1%22%2Cproject_id%3D%22p2%22%7D"
       "&match%5B%5D=up" + p1},
      // A form body ranks before the URL; both lists are confined, nothing stays in a body.
      {"POST", "/api/v1/series?match[]=b&end=9", "tok-p1", "match[]=a&start=5&all_projects=true",
       "/api/v1/series?end=9&match%5B%5D=a" + p1 + "&match%5B%5D=b" + p1 + "&start=5"},
      {"GET", "/api/v1/labels", "tok-p1", "", "/api/v1/labels?match%5B%5D=" + p1},
      {"POST", "/api/v1/labels", "tok-p1", "start=1&end=2",
       "/api/v1/labels?end=2&match%5B%5D=" + p1 + "&start=1"},
      {"GET", "/api/v1/labels?match[]=up&limit=5&all_projects=1", "tok-p1", "",
       "/api/v1/labels?limit=5&match%5B%5D=up" + p1},
      {"GET", "/api/v1/label/__name__/values?start=1", "tok-p1", "",
       "/api/v1/label/__name__/values?match%5B%5D=" + p1 + "&start=1"},
      {"GET", "/api/v1/label/job/values?match[]=up", "tok-p1", "",
       "/api/v1/label/job/values?match%5B%5D=up" + p1},
      {"GET", "/api/v1/query_exemplars?query=rate(x%5B5m%5D)&start=1&end=2", "tok-p1", "",
       "/api/v1/query_exemplars?end=2&query=rate%28x" + p1 + "%5B5m%5D%29&start=1"},
      {"POST", "/api/v1/query_exemplars", "tok-p1", "query=x&start=1",
       "/api/v1/query_exemplars?query=x" + p1 + "&start=1"},
      {"GET", "/api/v1/status/buildinfo?all_projects=true", "tok-p1", "",
       "/api/v1/status/buildinfo"},
      // An administrator asking for all projects: no selector added, the first project_id
      // matcher of each selector taken out.
      {"GET", "/api/v1/labels?all_projects=true", "tok-admin", "", "/api/v1/labels"},
      {"GET", "/api/v1/series?all_projects=true&match[]=up%7Bproject_id%3D%22p2%22%7D",
       "tok-admin", "", "/api/v1/series?match%5B%5D=up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 80) + " " + c.body.substr(0, 80));
    const size_t before = prometheus_.Requests().size();
    Answer a = Send(c.method, c.target, c.token, c.body);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, kOk);
    auto requests = prometheus_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, c.method);
    EXPECT_EQ(requests.back().target, c.forwarded);
    EXPECT_EQ(requests.back().body, "");
    EXPECT_EQ(requests.back().headers.count("X-Auth-Token"), 0u);
  }
}

// Refusals that never reach Prometheus: 400 with Prometheus's bad_data document for what
// it would refuse itself, and authentication first.
TEST_F(MetadataTest, Refusals) {
  Start(true);
  const std::string bad = R"({"status":"error","errorType":"bad_data","error":)";
  struct Case {
    std::string method, target, token, body;
    unsigned status;
    std::string answer;
  } cases[] = {
      {"GET", "/api/v1/series", "tok-p1", "", 400, bad + R"("no match[] parameter provided"})"},
      {"GET", "/api/v1/series?start=1&match=up", "tok-p1", "", 400,
       bad + R"("no match[] parameter provided"})"},
      {"GET", "/api/v1/series?match[]=up&match[]=sum(up)", "tok-p1", "", 400,
       bad + R"("invalid parameter \"match[]\": not a series selector: \"sum(up)\""})"},
      {"POST", "/api/v1/labels?match[]=up", "tok-p1", "match[]=up%5B5m%5D", 400,
       bad + R"("invalid parameter \"match[]\": not a series selector: \"up[5m]\""})"},
      {"GET", "/api/v1/label/job/values?match[]=", "tok-p1", "", 400,
       bad + R"("invalid parameter \"match[]\": unexpected end of query at position 0"})"},
      {"GET", "/api/v1/labels?match[]=%7Bjob%3D%22%0A%22", "tok-p1", "", 400, ""},
      {"GET", "/api/v1/label/a-b/values", "tok-p1", "", 400,
       bad + R"("invalid label name: \"a-b\""})"},
      {"GET", "/api/v1/label/1a/values", "tok-p1", "", 400,
       bad + R"("invalid label name: \"1a\""})"},
      {"GET", "/api/v1/label/%C3%A9%FF%0A/values", "tok-p1", "", 400,
       bad + R"("invalid label name: \"é\\xff\\n\""})"},
      // Authentication comes first, as on the query routes.
      {"GET", "/api/v1/series?match[]=sum(up)", "", "", 401, ""},
      {"GET", "/api/v1/label/a-b/values", "tok-unknown", "", 401, ""},
      {"GET", "/api/v1/status/buildinfo", "", "", 401, ""},
      // A query that does not parse, as for queries.
      {"GET", "/api/v1/query_exemplars?query=up%7B", "tok-p1", "", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 80) + " " + c.body.substr(0, 80));
    Answer a = Send(c.method, c.target, c.token, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, "application/json");
    if (!c.answer.empty() || c.status != 400) {
      EXPECT_EQ(a.body, c.answer);
    }
    if (c.status == 400) {
      EXPECT_EQ(a.body.rfind(bad, 0), 0u) << a.body;
    }
  }
  EXPECT_TRUE(prometheus_.Requests().empty());
}

// Inputs over 4 KiB are confined on the offload pool: the same answers.
TEST_F(MetadataTest, LongInputs) {
  Start(true);
  const std::string value(5000, 'x');
  Answer a = Send("GET", "/api/v1/query_exemplars?query=up%7Ba%3D%22" + value + "%22%7D", "tok-p1");
  EXPECT_EQ(a.status, 200u);
  auto requests = prometheus_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/query_exemplars?query=up%7Ba%3D%22" + value +
                                    "%22%2Cproject_id%3D%22p1%22%7D");

  std::string body;
  for (int i = 0; i < 1000; ++i) body += "match[]=up&";
  body += "match[]=sum(up)";
  a = Send("POST", "/api/v1/series", "tok-p1", body);
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, R"({"status":"error","errorType":"bad_data","error":)"
                    R"("invalid parameter \"match[]\": not a series selector: \"sum(up)\""})");
  EXPECT_EQ(prometheus_.Requests().size(), 1u);
}

}  // namespace
}  // namespace scopegate
