// The rules, alerts, metric metadata and federation routes inside one process: the real
// routes of Scopegate with and without their features ("rules-api", "metadata-api",
// "federate"), the real authentication against a stand-in session backend, and the workers
// in front of a stand-in Prometheus that answers each path with a fixture.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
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
#include "tests/gateway/stderr_capture.h"

namespace scopegate {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using testing::RecordedRequest;
using testing::StandInAction;
using testing::StandInServer;
using testing::StderrCapture;

// Occurrences may overlap, because the search resumes one character after each hit: "aa" is found
// twice in "aaa". A text without the part gives 0.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Prometheus's answers, one per path.
std::string AlertOf(const std::string& project) {
  return R"({"labels":{"alertname":"Up","project_id":")" + project +
         R"("},"annotations":{"summary":"\u003cup\u003e"},"state":"firing",)"
         R"("activeAt":"2023-11-14T22:13:20Z","value":"1e+00"})";
}
// The p1 alert stands between two others, so cutting it out must also drop both commas. The last
// project, p10, begins with "p1" and would slip through if projects were compared by prefix.
const std::string kAlerts = R"({"status":"success","data":{"alerts":[)" + AlertOf("p2") + "," +
                            AlertOf("p1") + "," + AlertOf("p10") + "]}}";
const std::string kAlertsOfP1 = R"({"status":"success","data":{"alerts":[)" + AlertOf("p1") + "]}}";
std::string RuleGroup(const std::string& rules) {
  return R"({"name":"g","file":"r.yml","rules":[)" + rules +
         R"(],"interval":15,"limit":0,"evaluationTime":0.0001,)"
         R"("lastEvaluation":"2023-11-14T22:13:20Z"})";
}
std::string RecordingRule(const std::string& project) {
  // The delimiter j is needed because the query ends in a parenthesis followed by a quote, which
  // would close a plain raw string in the middle of the rule.
  return R"j({"name":"x:sum","query":"sum(x)","labels":{"project_id":")j" + project +
         R"("},"health":"ok","evaluationTime":0.00002,)"
         R"("lastEvaluation":"2023-11-14T22:13:20Z","type":"recording"})";
}
// The first group mixes p1 and p2, the second holds p2 alone. A project's view must therefore lose
// a rule inside one group and lose the other group entirely.
const std::string kRules = R"({"status":"success","data":{"groups":[)" +
                           RuleGroup(RecordingRule("p1") + "," + RecordingRule("p2")) + "," +
                           RuleGroup(RecordingRule("p2")) + "]}}";
// The group around the remaining rule keeps its own fields unchanged, and the group left with no
// rule is gone rather than shown empty.
const std::string kRulesOfP1 =
    R"({"status":"success","data":{"groups":[)" + RuleGroup(RecordingRule("p1")) + "]}}";
// These are the series names the gateway asks for to learn which metadata a project may see. They
// carry suffixes that the metadata keys lack: build_info has to admit "build" and x_total has to
// admit "x".
const std::string kNames = R"({"status":"success","data":["build_info","up","x_total"]})";
// Of the four families, "other" matches no name in kNames and is the one to be removed. It stands
// second, so that a limit applied before filtering gives a different result from one applied after
// it.
const std::string kMetadata =
    R"({"status":"success","data":{"build":[{"type":"info","help":"Build.","unit":""}],)"
    R"("other":[{"type":"gauge","help":"Not p1's.","unit":""}],)"
    R"("up":[{"type":"gauge","help":"Up \u0026 running.","unit":""}],)"
    R"("x":[{"type":"counter","help":"X.","unit":""}]}})";
const std::string kMetadataOfP1 =
    R"({"status":"success","data":{"build":[{"type":"info","help":"Build.","unit":""}],)"
    R"("up":[{"type":"gauge","help":"Up \u0026 running.","unit":""}],)"
    R"("x":[{"type":"counter","help":"X.","unit":""}]}})";
const std::string kFederation =
    "# TYPE up untyped\nup{instance=\"a\",job=\"j\",project_id=\"p1\"} 1 1700000000000\n";
constexpr const char* kExposition = "text/plain; version=0.0.4; charset=utf-8";

// Keys are paths without a query string, as PathOf returns them. The map copies the fixtures above
// when it is initialized, so it has to be defined after them.
const std::map<std::string, std::string> kAnswers = {
    {"/api/v1/alerts", kAlerts},     {"/api/v1/rules", kRules},
    {"/api/v1/metadata", kMetadata}, {"/api/v1/label/__name__/values", kNames},
    {"/federate", kFederation},
};

// Without a '?' the search gives npos, and substr then returns the whole target.
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

class FilteredTest : public ::testing::Test {
 protected:
  void Start(const Features& features) {
    // A test may call Start repeatedly; the gateway of the previous call is gone before the next
    // one is made.
    served_.reset();
    Config cfg = DefaultConfig();
    cfg.PrometheusAddress = prometheus_.address();
    cfg.BackendAuthUrl = "http://" + identity_.address() + "/whoami";
    cfg.Features = features;
    // At this level the capture holds error records only, which BrokenAnswers relies on when it
    // expects no output at all for a relayed error document.
    ASSERT_FALSE(cfg.LogLevel.Set("error").has_value());
    served_ = testing::ServedGateway::Start(cfg, 1);
    ASSERT_NE(served_, nullptr);
  }

  void StartAll() {
    Features all;
    all.MetadataApi = all.RulesApi = all.Federate = true;
    Start(all);
  }

  // Each call opens its own connection and blocks until the answer is read. The target goes out
  // exactly as given, so the caller does any escaping, and an empty token leaves the header out
  // altogether.
  Answer Send(const std::string& method, const std::string& target, const std::string& token) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
    if (!token.empty()) raw += "X-Auth-Token: " + token + "\r\n";
    raw += "Content-Length: 0\r\n\r\n";
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), served_->port()});
    asio::write(s, asio::buffer(raw));
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> p;
    // Beast limits response bodies by default, while LargeAnswers reads one of at least three
    // times kSpillBytes.
    p.body_limit(boost::none);
    boost::system::error_code ec;
    bhttp::read(s, buf, p, ec);
    // This is an EXPECT because the ASSERT macros return without a value, which a function
    // returning an Answer cannot do.
    EXPECT_FALSE(ec) << ec.message();
    return Answer{p.get().result_int(), std::string(p.get()[bhttp::field::content_type]),
                  p.get().body()};
  }

  // The targets Prometheus was sent since `before` requests.
  std::vector<std::string> ForwardedSince(std::size_t before) const {
    std::vector<std::string> targets;
    auto requests = prometheus_.Requests();
    for (std::size_t i = before; i < requests.size(); ++i) targets.push_back(requests[i].target);
    return targets;
  }

  // Each path answered with its fixture.
  static StandInAction Fixture(const RecordedRequest& r) {
    // The query string is ignored here. A path without a fixture gets a 404, so a request sent to
    // the wrong place shows up in the client's status too.
    auto it = kAnswers.find(PathOf(r.target));
    if (it == kAnswers.end()) return StandInAction{404, {}, "404 page not found\n"};
    const bool text = it->first == "/federate";
    return StandInAction{200, {{"Content-Type", text ? kExposition : "application/json"}},
                         it->second};
  }

  StderrCapture log_;
  StandInServer prometheus_{&FilteredTest::Fixture};
  // The session backend knows a p1 member and an administrator.
  StandInServer identity_{[](const RecordedRequest& r) {
    // An absent header reads as an empty token, which matches neither known one and so ends in the
    // 401 below, as "tok-unknown" does.
    const auto token = r.headers["X-Auth-Token"];
    if (token == "tok-p1") return StandInAction{200, {}, R"({"project_id":"p1"})"};
    if (token == "tok-admin") {
      return StandInAction{200, {}, R"({"project_id":"ops","is_superuser":true})"};
    }
    return StandInAction{401, {}, ""};
  }};
  std::unique_ptr<testing::ServedGateway> served_;
};

// Each path is served only with its feature, GET only; every other path stays as it was.
TEST_F(FilteredTest, RoutesFollowTheirFeatures) {
  struct Route {
    const char* target;
    // A pointer to member lets the same value switch the feature on and be compared with the one
    // enabled, so that a single table serves every round.
    bool Features::*feature;
    // Metadata takes two: the project's metric names first, then the metadata itself.
    std::size_t forwarded;  // requests to Prometheus for a GET of p1
  } routes[] = {
      {"/api/v1/rules", &Features::RulesApi, 1},
      {"/api/v1/alerts", &Features::RulesApi, 1},
      {"/api/v1/metadata", &Features::MetadataApi, 2},
      {"/federate?match[]=up", &Features::Federate, 1},
  };
  // The null pointer stands for a round with no feature on; it equals no route's feature, so every
  // route is expected to be closed. The cast gives the list a single element type.
  for (bool Features::*enabled : {static_cast<bool Features::*>(nullptr), &Features::RulesApi,
                                  &Features::MetadataApi, &Features::Federate}) {
    Features features;
    if (enabled != nullptr) features.*enabled = true;
    Start(features);
    for (const Route& route : routes) {
      const bool on = route.feature == enabled;
      SCOPED_TRACE(std::string(route.target) + (on ? " on" : " off"));
      // Taken before both requests, so the count checked below also proves that the refused POST
      // forwarded nothing.
      const std::size_t before = prometheus_.Requests().size();
      Answer get = Send("GET", route.target, "tok-p1");
      EXPECT_EQ(get.status, on ? 200u : 404u) << get.body;
      Answer post = Send("POST", route.target, "tok-p1");
      // An enabled path is known but refuses the method, hence 405. A disabled one must look like
      // a path that does not exist, hence 404 for POST as for GET.
      EXPECT_EQ(post.status, on ? 405u : 404u) << post.body;
      if (!on) {
        EXPECT_EQ(get.body, "404 page not found\n");
      }
      EXPECT_EQ(ForwardedSince(before).size(), on ? route.forwarded : 0u);
    }
    // Paths are cleaned and redirected as the other routes' are.
    const bool rules = enabled == &Features::RulesApi;
    // The redirect depends on the feature as well; a disabled path answers 404 to its variants and
    // so does not give itself away. Alerts follows the rules feature, having none of its own.
    EXPECT_EQ(Send("GET", "/api/v1/rules/", "tok-p1").status, rules ? 301u : 404u);
    EXPECT_EQ(Send("GET", "/API/v1/Alerts", "tok-p1").status, rules ? 301u : 404u);
    EXPECT_EQ(Send("GET", "/Federate?match[]=up", "tok-p1").status,
              enabled == &Features::Federate ? 301u : 404u);
    // These stay closed in every round, including the one under /api/v1/targets whose last segment
    // is "metadata" while the metadata feature is on.
    for (const char* closed : {"/api/v1/targets", "/api/v1/targets/metadata",
                               "/api/v1/alertmanagers", "/api/v1/status/config"}) {
      EXPECT_EQ(Send("GET", closed, "tok-p1").status, 404u) << closed;
    }
  }
}

// What reaches Prometheus: the parameter rule (all_projects dropped, the rest kept), match[]
// confined, "limit" of metadata kept back, and the extra request for the project's metric
// names.
TEST_F(FilteredTest, ForwardedRequests) {
  StartAll();
  // The decoded selector is {project_id="p1"}, which asks for the names of all series of that
  // project.
  const std::string names = "/api/v1/label/__name__/values?match%5B%5D=%7Bproject_id%3D%22p1%22%7D";
  // A project's limit is held back because Prometheus would count other projects' families towards
  // it: with limit=1 the one family returned could be another project's. The administrator's
  // answer is not filtered, so there the limit goes through.
  struct Case {
    std::string target, token;
    std::vector<std::string> forwarded;
  } cases[] = {
      {"/api/v1/rules?type=alert&all_projects=true", "tok-p1", {"/api/v1/rules?type=alert"}},
      {"/api/v1/rules?type=record&rule_name[]=a&x=1", "tok-p1",
       {"/api/v1/rules?rule_name%5B%5D=a&type=record&x=1"}},
      {"/api/v1/alerts", "tok-p1", {"/api/v1/alerts"}},
      {"/api/v1/metadata?metric=up&limit=1", "tok-p1", {names, "/api/v1/metadata?metric=up"}},
      {"/api/v1/metadata?limit_per_metric=1", "tok-p1",
       {names, "/api/v1/metadata?limit_per_metric=1"}},
      {"/api/v1/metadata?limit=1&all_projects=true", "tok-admin", {"/api/v1/metadata?limit=1"}},
      {"/api/v1/alerts?all_projects=true", "tok-admin", {"/api/v1/alerts"}},
      {"/federate?match[]=up&match[]=%7Bproject_id%3D%22p2%22%7D", "tok-p1",
       {"/federate?match%5B%5D=up%7Bproject_id%3D%22p1%22%7D"
        "&match%5B%5D=%7Bproject_id%3D%22p1%22%2Cproject_id%3D%22p2%22%7D"}},
      {"/federate?match[]=%7B__name__%3D~%22.%2B%22%7D&all_projects=1", "tok-p1",
       {"/federate?match%5B%5D=%7B__name__%3D~%22.%2B%22%2Cproject_id%3D%22p1%22%7D"}},
      // An administrator asking for all projects: the first project_id matcher taken out.
      {"/federate?match[]=up%7Bproject_id%3D%22p2%22%7D&all_projects=true", "tok-admin",
       {"/federate?match%5B%5D=up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t before = prometheus_.Requests().size();
    EXPECT_EQ(Send("GET", c.target, c.token).status, 200u);
    // Comparing whole lists catches a missing, an additional or a reordered request, not just a
    // wrong target.
    EXPECT_EQ(ForwardedSince(before), c.forwarded);
  }
  for (const RecordedRequest& r : prometheus_.Requests()) {
    EXPECT_EQ(r.method, "GET");
    // The client's token is for the session backend and must not travel on to Prometheus.
    EXPECT_EQ(r.headers.count("X-Auth-Token"), 0u);
  }
}

// A project gets its part, an administrator asking for all projects Prometheus's answer.
TEST_F(FilteredTest, Answers) {
  StartAll();
  // The limit counts the project's own families after filtering. "%2B2" decodes to +2 and leaves
  // "build" and "up"; counted over the full answer, "build" and "other" would have left just one.
  // Zero gives an empty object, a negative number means no limit, and 007 is seven, more than the
  // three there are.
  struct Case {
    std::string target, token;
    std::string body;
    const char* content_type;
  } cases[] = {
      {"/api/v1/alerts", "tok-p1", kAlertsOfP1, "application/json"},
      {"/api/v1/rules", "tok-p1", kRulesOfP1, "application/json"},
      {"/api/v1/metadata", "tok-p1", kMetadataOfP1, "application/json"},
      {"/api/v1/metadata?limit=%2B2", "tok-p1",
       R"({"status":"success","data":{"build":[{"type":"info","help":"Build.","unit":""}],)"
       R"("up":[{"type":"gauge","help":"Up \u0026 running.","unit":""}]}})",
       "application/json"},
      {"/api/v1/metadata?limit=0", "tok-p1", R"({"status":"success","data":{}})",
       "application/json"},
      {"/api/v1/metadata?limit=-1", "tok-p1", kMetadataOfP1, "application/json"},
      {"/api/v1/metadata?limit=007", "tok-p1", kMetadataOfP1, "application/json"},
      {"/federate?match[]=up", "tok-p1", kFederation, kExposition},
      // Prometheus's own answer for no match[], without asking it.
      {"/federate", "tok-p1", "", kExposition},
      {"/api/v1/alerts?all_projects=true", "tok-admin", kAlerts, "application/json"},
      {"/api/v1/rules?all_projects=true", "tok-admin", kRules, "application/json"},
      {"/api/v1/metadata?all_projects=true", "tok-admin", kMetadata, "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.token);
    Answer a = Send("GET", c.target, c.token);
    EXPECT_EQ(a.status, 200u);
    // Equality is exact, so kept elements must retain their order, spacing and escapes.
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.content_type, c.content_type);
  }
}

// Refused without asking Prometheus: authentication first, then Prometheus's own 400s.
TEST_F(FilteredTest, Refusals) {
  StartAll();
  // The common start of the error document; each case appends its message and the closing brace.
  const std::string bad = R"({"status":"error","errorType":"bad_data","error":)";
  // An unknown token with a malformed limit gives 401, which shows that authentication precedes
  // the parameter check. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  // One bad selector refuses the whole request even when the first is valid.
  struct Case {
    std::string target, token;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/api/v1/rules", "", 401, ""},
      {"/api/v1/metadata?limit=x", "tok-unknown", 401, ""},
      {"/federate?match[]=up", "", 401, ""},
      {"/api/v1/metadata?limit=x", "tok-p1", 400, bad + R"("limit must be a number"})"},
      {"/api/v1/metadata?limit=1.5", "tok-p1", 400, bad + R"("limit must be a number"})"},
      {"/api/v1/metadata?limit=%201", "tok-p1", 400, bad + R"("limit must be a number"})"},
      {"/api/v1/metadata?limit=-", "tok-p1", 400, bad + R"("limit must be a number"})"},
      {"/api/v1/metadata?limit=9223372036854775808", "tok-p1", 400,
       bad + R"("limit must be a number"})"},
      {"/federate?match[]=sum(up)", "tok-p1", 400,
       bad + R"("invalid parameter \"match[]\": not a series selector: \"sum(up)\""})"},
      {"/federate?match[]=up&match[]=up%5B5m%5D", "tok-p1", 400,
       bad + R"("invalid parameter \"match[]\": not a series selector: \"up[5m]\""})"},
      {"/federate?match[]=", "tok-p1", 400,
       bad + R"("invalid parameter \"match[]\": unexpected end of query at position 0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.token);
    Answer a = Send("GET", c.target, c.token);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // The 401 answers carry this type too, although their body is empty.
    EXPECT_EQ(a.content_type, "application/json");
  }
  // One check at the end suffices, since no case in this test may reach Prometheus.
  EXPECT_TRUE(prometheus_.Requests().empty());
}

// An answer that is not what Prometheus answers is never relayed to a project: 500 and one
// error record. Prometheus's error documents are relayed with their status.
TEST_F(FilteredTest, BrokenAnswers) {
  StartAll();
  // The escaped quotes inside the message show that the document is relayed with its escapes
  // intact.
  const std::string error_doc =
      R"({"status":"error","errorType":"bad_data","error":"bad \"type\""})";
  // Status and document have to agree: a success document under 503 is refused like malformed
  // JSON. The cut at 90 bytes falls inside the first alert. An error document that also carries
  // data is relayed without it, as that data holds an alert of p2.
  struct Case {
    const char* name;
    std::string target;
    std::string broken_path;  // the path whose answer is the one below
    unsigned status;
    std::string body;
    unsigned want_status;
    std::string want_body;
  } cases[] = {
      {"not JSON", "/api/v1/rules", "/api/v1/rules", 200, "<html>", 500, ""},
      {"alerts of others as rules", "/api/v1/rules", "/api/v1/rules", 200, kAlerts, 500, ""},
      {"cut short", "/api/v1/alerts", "/api/v1/alerts", 200, kAlerts.substr(0, 90), 500, ""},
      {"success, as an error", "/api/v1/alerts", "/api/v1/alerts", 503, kAlerts, 500, ""},
      {"unavailable", "/api/v1/alerts", "/api/v1/alerts", 503, "Service Unavailable", 500, ""},
      {"names broken", "/api/v1/metadata", "/api/v1/label/__name__/values", 200, kMetadata, 500,
       ""},
      {"metadata broken", "/api/v1/metadata", "/api/v1/metadata", 200, kNames, 500, ""},
      {"error document", "/api/v1/rules?type=x", "/api/v1/rules", 400, error_doc, 400,
       error_doc},
      {"error document with data", "/api/v1/alerts", "/api/v1/alerts", 422,
       R"({"status":"error","data":{"alerts":[)" + AlertOf("p2") +
           R"(]},"errorType":"execution","error":"x"})",
       422, R"({"status":"error","errorType":"execution","error":"x"})"},
      {"names error document", "/api/v1/metadata", "/api/v1/label/__name__/values", 503,
       error_doc, 503, error_doc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the chosen path is broken and the others keep their fixtures, so a metadata case can
    // fail at either of its two requests. The script refers to the current case and is replaced
    // before the next request is sent.
    prometheus_.SetScript([&c](const RecordedRequest& r) {
      if (PathOf(r.target) != c.broken_path) return Fixture(r);
      return StandInAction{c.status, {{"Content-Type", "application/json"}}, c.body};
    });
    const std::string before = log_.Text();
    Answer a = Send("GET", c.target, "tok-p1");
    EXPECT_EQ(a.status, c.want_status);
    EXPECT_EQ(a.body, c.want_body);
    // The capture grows over the whole test, so only what this request added is looked at.
    const std::string records = log_.Text().substr(before.size());
    if (c.want_status == 500) {
      EXPECT_EQ(Count(records, "level=error"), 1u) << records;
      // The record names the path that Prometheus answered badly, which for broken metric names is
      // not the path the client asked for.
      EXPECT_EQ(Count(records, "unexpected answer of Prometheus to " + c.broken_path), 1u)
          << records;
    } else {
      EXPECT_EQ(records, "");
    }
    // The administrator asking for all projects gets whatever Prometheus answered.
    if (c.broken_path == PathOf(c.target)) {
      // Cases where the names request breaks are left out, because an administrator's metadata
      // request does not ask for names. A target that already has a query, such as
      // "/api/v1/rules?type=x", is extended with '&' instead of '?'.
      Answer all = Send("GET", c.target + (c.target.find('?') == std::string::npos ? "?" : "&") +
                                   "all_projects=true",
                        "tok-admin");
      EXPECT_EQ(all.status, c.status);
      EXPECT_EQ(all.body, c.body);
    }
  }
  // A broken metric names answer stops the metadata request from being sent at all.
  prometheus_.SetScript([](const RecordedRequest& r) {
    // The metadata itself would be good here, so only the names answer can cause the failure.
    return StandInAction{200, {}, PathOf(r.target) == "/api/v1/metadata" ? kMetadata : "x"};
  });
  const std::size_t before = prometheus_.Requests().size();
  EXPECT_EQ(Send("GET", "/api/v1/metadata", "tok-p1").status, 500u);
  // The single request is the one for the names.
  EXPECT_EQ(ForwardedSince(before).size(), 1u);
}

// Answers of many megabytes reach the workers as files; they are filtered off the I/O
// thread into a file of their own, and the project gets exactly its part.
TEST_F(FilteredTest, LargeAnswers) {
  StartAll();
  std::string all = R"({"status":"success","data":{"alerts":[)";
  std::string mine = all;
  // The size decides when to stop, so the answer stays well above the spill threshold if that
  // constant changes.
  for (int i = 0; all.size() < 3 * BackendClient::kSpillBytes; ++i) {
    // Every fourth alert, beginning with the first, belongs to p2: i = 0 is dropped and 1, 2 and 3
    // are kept, so removals are spread over the entire document.
    const std::string alert = AlertOf(i % 4 == 0 ? "p2" : "p1");
    all += (i ? "," : "") + alert;
    // The index cannot tell whether a comma is needed, since the first alert kept is i = 1. The
    // text still ending in '[' tells it.
    if (i % 4 != 0) mine += (mine.back() == '[' ? "" : ",") + alert;
  }
  all += "]}}";
  mine += "]}}";
  // The script refers to the local text instead of copying it, so that text must stay unchanged
  // and in scope until the last request is answered.
  prometheus_.SetScript([&all](const RecordedRequest&) {
    return StandInAction{200, {{"Content-Type", "application/json"}}, all};
  });
  Answer a = Send("GET", "/api/v1/alerts", "tok-p1");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body.size(), mine.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes; the size check before
  // it gives a readable first hint.
  EXPECT_TRUE(a.body == mine);
  Answer admin = Send("GET", "/api/v1/alerts?all_projects=true", "tok-admin");
  // The administrator's answer is relayed whole, p2's alerts included.
  EXPECT_TRUE(admin.body == all);
}

}  // namespace
}  // namespace scopegate
