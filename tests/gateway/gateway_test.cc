// The query path end to end inside one process: a real Server and the real pipeline and
// query worker, in front of a stand-in Prometheus. The authentication stage is a test
// double that takes the project from the header "X-Test-Project".
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "src/common/version.h"
#include "src/gateway/offload.h"
#include "src/gateway/scopegate.h"
#include "src/http/params.h"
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

struct Answer {
  unsigned status = 0;
  bhttp::fields headers;
  std::string body;
  bool chunked = false;
};

std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = data.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { Start("127.0.0.1:" + std::to_string(prometheus_.port())); }

  void Start(const std::string& prometheus_address) {
    Config cfg = DefaultConfig();
    cfg.PrometheusAddress = prometheus_address;
    cfg.Features = features_;
    ASSERT_FALSE(cfg.LogLevel.Set("debug").has_value());
    auto gate = NewScopegate(cfg);
    ASSERT_TRUE(gate.ok()) << gate.error();
    gate_ = std::move(*gate);

    http::Router router;
    std::vector<http::Handler> handlers;
    handlers.push_back(endpointHandler(
        [](http::Request& r) -> asio::awaitable<authResult> {
          auto it = r.headers().find("X-Test-Project");
          if (it == r.headers().end()) co_return authResult{std::nullopt, Error{401, std::nullopt}};
          co_return authResult{std::string(it->value()), std::nullopt};
        },
        [this](http::Request& r, const std::string& p) { return gate_->queries.query(r, p); }));
    for (const char* path : {"/api/v1/query", "/api/v1/query_range"}) {
      for (const char* method : {"GET", "POST"}) router.Handle(method, path, 0);
    }
    auto server =
        http::Server::Listen("127.0.0.1:0", std::move(router), std::move(handlers), threads_);
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
    serving_ = std::thread([this] { (void)server_->Run(); });
  }

  void TearDown() override {
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  // Sends raw request bytes on a new connection and reads one answer.
  Answer Send(const std::string& raw, bool head = false) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    asio::write(s, asio::buffer(raw));
    return ReadAnswer(s, head);
  }

  // Reads one answer from `s`, whose executor is an io_context's; an answer that has not come
  // within 30 s is none (status 0), so a server that waits for more never hangs a test.
  static Answer ReadAnswer(tcp::socket& s, bool head = false) {
    auto& io = static_cast<asio::io_context&>(
        asio::query(s.get_executor(), asio::execution::context));
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    std::optional<boost::system::error_code> read;
    bhttp::async_read(s, buf, p, [&read](boost::system::error_code ec, std::size_t) { read = ec; });
    io.restart();
    io.run_for(std::chrono::seconds(30));
    if (!read) {
      s.close();
      io.restart();
      io.run();
    }
    Answer a;
    if (!read || *read) return a;
    a.status = p.get().result_int();
    a.headers = p.get().base();
    a.body = p.get().body();
    a.chunked = p.get().chunked();
    return a;
  }

  Answer Get(const std::string& target, const std::string& extra = "X-Test-Project: p1\r\n") {
    return Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
  }

  RecordedRequest LastForwarded() {
    auto all = prometheus_.Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? RecordedRequest{} : all.back();
  }

  Features features_;  // of the Scopegate that Start makes
  StderrCapture log_;
  StandInServer prometheus_{[](const RecordedRequest&) {
    return StandInAction{200, {{"Content-Type", "application/json"}}, R"({"status":"success"})"};
  }};
  unsigned threads_ = 2;
  std::unique_ptr<Scopegate> gate_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

TEST_F(GatewayTest, ForwardsScopedQueryAndRelaysAnswer) {
  Answer a = Get("/api/v1/query?query=up&time=300");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.headers["Content-Type"], "application/json");
  EXPECT_EQ(a.body, R"({"status":"success"})");
  EXPECT_FALSE(a.headers["Date"].empty());
  EXPECT_EQ(a.headers["Content-Length"], std::to_string(a.body.size()));

  RecordedRequest r = LastForwarded();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/v1/query?query=up%7Bproject_id%3D%22p1%22%7D&time=300");
  EXPECT_EQ(r.headers["Accept-Encoding"], "gzip");
  EXPECT_EQ(r.headers["Host"], prometheus_.address());
  EXPECT_EQ(r.headers.count("X-Test-Project"), 0u);  // nothing of the client's is copied
  EXPECT_EQ(r.headers["User-Agent"], "scopegate/" + std::string(Version()));

  // The debug record shows the whole backend URL.
  EXPECT_NE(log_.Text().find("msg=\"http://" + prometheus_.address() +
                             "/api/v1/query?query=up%7Bproject_id%3D%22p1%22%7D&time=300\"\n"),
            std::string::npos)
      << log_.Text();
}

TEST_F(GatewayTest, ForwardedParameters) {
  struct Case {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
    std::string forwarded;
  };
  const std::string multipart =
      "--XX\r\nContent-Disposition: form-data; name=\"query\"\r\n\r\nb\r\n--XX--\r\n";
  const Case cases[] = {
      // all_projects never reaches Prometheus; keys sorted; escapes as the encoder writes them.
      {"GET", "/api/v1/query?time=300&query=up&all_projects=true&x=a%20b&y=~/&z=%7B%3D%7D", "", "",
       "/api/v1/query?query=up%7Bproject_id%3D%22p1%22%7D&time=300&x=a+b&y=~%2F&z=%7B%3D%7D"},
      // Only the first "query" is scoped, exactly one goes out.
      {"GET", "/api/v1/query_range?time=1&query=a&query=b", "", "",
       "/api/v1/query_range?query=a%7Bproject_id%3D%22p1%22%7D&time=1"},
      // A piece with ";" is dropped.
      {"GET", "/api/v1/query?a=1;b=2&query=up", "", "", "/api/v1/query?query=up%7Bproject_id%3D%22p1%22%7D"},
      // Form-body parameters rank first and are forwarded in the URL; the body is not.
      {"POST", "/api/v1/query?query=a", "application/x-www-form-urlencoded; charset=utf-8",
       "query=b&time=5&all_projects=1", "/api/v1/query?query=b%7Bproject_id%3D%22p1%22%7D&time=5"},
      // A multipart field ranks after the URL.
      {"POST", "/api/v1/query?query=a", "multipart/form-data; boundary=XX", multipart,
       "/api/v1/query?query=a%7Bproject_id%3D%22p1%22%7D"},
  };
  for (const Case& c : cases) {
    std::string raw = c.method + " " + c.target + " HTTP/1.1\r\nX-Test-Project: p1\r\n";
    if (!c.content_type.empty()) raw += "Content-Type: " + c.content_type + "\r\n";
    raw += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    Answer a = Send(raw);
    EXPECT_EQ(a.status, 200u) << c.target;
    RecordedRequest r = LastForwarded();
    EXPECT_EQ(r.method, c.method) << c.target;
    EXPECT_EQ(r.target, c.forwarded) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
  }
}

// What reaches Prometheus is the request target of the URL that the debug record shows,
// whatever the configured address carries after its port.
TEST_F(GatewayTest, ForwardedTargetIsTheLoggedUrls) {
  const std::string address = "127.0.0.1:" + std::to_string(prometheus_.port());
  for (const char* suffix : {"", "/prom/", "/prom?x=1", "/prom#f", "?a=b#f"}) {
    SCOPED_TRACE(suffix);
    TearDown();
    Start(address + suffix);
    for (int i = 0; i < 2; ++i) {  // the endpoint's URL made, then kept
      ASSERT_EQ(Get("/api/v1/query?query=up&time=" + std::to_string(i)).status, 200u);
      const std::string text = log_.Text();
      const std::size_t start = text.rfind("msg=\"http://");
      ASSERT_NE(start, std::string::npos);
      const std::size_t end = text.find('"', start + 5);
      const std::string url = text.substr(start + 5, end - start - 5);
      auto logged = boost::urls::parse_uri(url);
      ASSERT_TRUE(logged) << url;
      EXPECT_EQ(LastForwarded().target, logged->encoded_target());
      EXPECT_EQ(logged->encoded_target().find("query=up%7Bproject_id%3D%22p1%22%7D&time=" +
                                              std::to_string(i)) != std::string::npos,
                !logged->has_fragment());
    }
  }
}

// A large forwarded query is escaped as it is sent, not built as a URL first; what reaches
// Prometheus, and the debug record, are as for a small one.
TEST_F(GatewayTest, LargeForwardedQueryLeavesAsASmallOneWould) {
  const int selectors = 12000;  // "up or up ...": 72 KB
  std::string query = "up", forwarded = "up%7Bproject_id%3D%22p1%22%7D";
  for (int i = 1; i < selectors; ++i) {
    query += "+or+up";
    forwarded += "+or+up%7Bproject_id%3D%22p1%22%7D";
  }
  forwarded = "/api/v1/query?query=" + forwarded + "&time=300&x=a+b";
  const std::string params = "time=300&query=" + query + "&x=a%20b&all_projects=1";
  const std::string requests[] = {
      "GET /api/v1/query?" + params + " HTTP/1.1\r\nX-Test-Project: p1\r\n\r\n",
      "POST /api/v1/query HTTP/1.1\r\nX-Test-Project: p1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(params.size()) + "\r\n\r\n" + params,
  };
  for (const std::string& raw : requests) {
    SCOPED_TRACE(raw.substr(0, 4));
    Answer a = Send(raw);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(LastForwarded().target, forwarded);
    EXPECT_NE(log_.Text().find("msg=\"http://" + prometheus_.address() + forwarded + "\"\n"),
              std::string::npos);
  }
}

// A long query holds each project matcher as one byte until it is sent: what leaves must be
// the small query's forwarded text repeated, whatever the project's or the query's bytes.
TEST_F(GatewayTest, LongQueryLeavesWithEveryProjectMatcherInPlace) {
  struct Case {
    std::string project;
    std::string selector;  // form-encoded
  };
  const Case cases[] = {
      {"p1", "up"},
      {"p1", "up%7Bproject_id%3D%22p1%22%2Cb%3D~%22.%2B%22%7D"},          // already confined
      {"a\"b\\c", "up%7Bproject_id%3D%22p1%22%7D"},                        // escapes in the matcher
      {"\xc3\xbf", "rate(x%7Ba%3D%22%5Cxff%22%2Cb%3D%22%C3%BF%22%7D%5B5m%5D)"},  // 0xff in a value
      {"", "up%7Bproject_id%3D%22p1%22%7D"},  // unrestricted: the project matcher goes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project + " " + c.selector);
    const std::string header = "X-Test-Project: " + c.project + "\r\n";
    ASSERT_EQ(Get("/api/v1/query?query=" + c.selector, header).status, 200u);
    const std::string prefix = "/api/v1/query?query=";
    const std::string one = LastForwarded().target.substr(prefix.size());
    std::string query = c.selector, forwarded = prefix + one;
    while (query.size() <= 70 * 1024) {
      query += "+or+" + c.selector;
      forwarded += "+or+" + one;
    }
    const std::string body = "query=" + query;
    Answer a = Send("POST /api/v1/query HTTP/1.1\r\n" + header +
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(LastForwarded().target, forwarded);
  }
}

TEST_F(GatewayTest, ChunkedFormBodyIsDecoded) {
  Answer a = Send(
      "POST /api/v1/query HTTP/1.1\r\nX-Test-Project: p1\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
      "6\r\nquery=\r\n2\r\nup\r\n0\r\n\r\n");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(LastForwarded().target, "/api/v1/query?query=up%7Bproject_id%3D%22p1%22%7D");
}

TEST_F(GatewayTest, ForwardedPostHasEmptyBodyAndNoContentType) {
  Answer a = Send("POST /api/v1/query?query=up HTTP/1.1\r\nX-Test-Project: p1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(a.status, 200u);
  RecordedRequest r = LastForwarded();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.headers["Content-Length"], "0");
  EXPECT_EQ(r.headers.count("Content-Type"), 0u);
}

// Prometheus closing a kept connection just as a query arrives on it, as its idle timer
// may: the query goes out again on a new connection, for GET and POST alike (the query
// endpoints only read). One worker, so that every query finds the kept connection.
TEST_F(GatewayTest, QueryMeetingAClosedKeptConnectionIsSentAgain) {
  TearDown();
  threads_ = 1;
  Start(prometheus_.address());
  std::atomic<int> seen{0};
  prometheus_.SetScript([&seen](const RecordedRequest&) {
    if (++seen == 2) return StandInAction{0, {}, "", {}, "", true};  // closed, unanswered
    return StandInAction{200, {{"Content-Type", "application/json"}}, R"({"status":"success"})"};
  });
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    seen = 0;
    for (int i = 0; i < 2; ++i) {
      Answer a = Send(std::string(method) +
                      " /api/v1/query?query=up HTTP/1.1\r\nX-Test-Project: p1\r\n"
                      "Content-Length: 0\r\n\r\n");
      EXPECT_EQ(a.status, 200u) << "query " << i;
    }
    EXPECT_EQ(seen.load(), 3);  // the second query twice
  }
}

TEST_F(GatewayTest, RelaysPrometheusStatusWithBody) {
  const std::string error = R"({"status":"error","errorType":"bad_data","error":"x"})";
  prometheus_.SetScript([&](const RecordedRequest&) {
    return StandInAction{400, {{"Content-Type", "application/json"}}, error};
  });
  Answer a = Get("/api/v1/query?query=up");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.headers["Content-Type"], "application/json");
  EXPECT_EQ(a.body, error);
}

// Keep-alive clients send bursts of queries at once; the stand-in holds every answer until
// the whole burst has reached it, so each burst needs 50 backend connections at once.
TEST_F(GatewayTest, LaterBurstsReuseTheFirstBurstsBackendConnections) {
  constexpr int kClients = 50;
  prometheus_.SetScript([](const RecordedRequest&) {
    StandInAction a{200, {{"Content-Type", "application/json"}}, R"({"status":"success"})"};
    a.gather = kClients;
    return a;
  });
  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  }
  const std::string query =
      "GET /api/v1/query?query=up HTTP/1.1\r\nHost: x\r\nX-Test-Project: p1\r\n\r\n";
  for (int burst = 1; burst <= 4; ++burst) {
    for (tcp::socket& s : clients) asio::write(s, asio::buffer(query));
    for (tcp::socket& s : clients) ASSERT_EQ(ReadAnswer(s).status, 200u) << "burst " << burst;
    EXPECT_EQ(prometheus_.Connections(), kClients) << "after burst " << burst;
  }
  EXPECT_EQ(prometheus_.ClosedConnections(), 0);
}

TEST_F(GatewayTest, RefusalsNeverReachPrometheus) {
  // Authentication comes first: no credential, no query.
  EXPECT_EQ(Get("/api/v1/query?query=up", "").status, 401u);
  // A query that does not parse, or none at all: 500 with an empty JSON answer.
  for (const char* target : {"/api/v1/query", "/api/v1/query?query=up{", "/api/v1/query?query="}) {
    Answer a = Get(target);
    EXPECT_EQ(a.status, 500u) << target;
    EXPECT_EQ(a.body, "") << target;
    EXPECT_EQ(a.headers["Content-Type"], "application/json") << target;
    EXPECT_EQ(a.headers["Content-Length"], "0") << target;
  }
  EXPECT_TRUE(prometheus_.Requests().empty());
  EXPECT_EQ(log_.Text().find("level=error"), std::string::npos) << log_.Text();
}

std::string QueryTarget(std::string_view query) {
  std::string target = "/api/v1/query?query=";
  http::AppendQueryEscaped(query, target);
  return target + "&time=300";
}

// The newer PromQL of Prometheus 2.42 is refused, and never forwarded, unless the feature
// extended-promql is on.
TEST_F(GatewayTest, NewerPromqlIsRefusedWithoutTheFeature) {
  for (const char* q : {"up @ 100", "group(up)", "up offset -5m", "rate(up[1h30m])"}) {
    EXPECT_EQ(Get(QueryTarget(q)).status, 500u) << q;
  }
  EXPECT_TRUE(prometheus_.Requests().empty());
}

class ExtendedPromqlTest : public GatewayTest {
 protected:
  void SetUp() override {
    features_.ExtendedPromql = true;
    GatewayTest::SetUp();
  }
};

TEST_F(ExtendedPromqlTest, ForwardsTheNewerLanguageScopedAndRefusesItsBadInput) {
  Answer a = Get(QueryTarget("group by (job) (up @ 100 offset -5m)"));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(LastForwarded().target, QueryTarget(R"(group by(job) (up{project_id="p1"} @ 100.000 offset -5m))"));

  for (const char* q : {"sum(up) @ 100", "up @ 1 @ 2", "start()", "rate(up[1h1h])", "a + (b)[1h:]"}) {
    Answer refused = Get(QueryTarget(q));
    EXPECT_EQ(refused.status, 500u) << q;
    EXPECT_EQ(refused.body, "") << q;
  }
  EXPECT_EQ(prometheus_.Requests().size(), 1u);
}

TEST_F(GatewayTest, LargeAnswersAreChunkedSmallOnesCarryLength) {
  for (std::size_t size : {2048u, 2049u, 300000u}) {
    std::string body(size, 'x');
    prometheus_.SetScript([&](const RecordedRequest&) { return StandInAction{200, {}, body}; });
    Answer a = Get("/api/v1/query?query=up");
    EXPECT_EQ(a.body, body);
    EXPECT_EQ(a.chunked, size > 2048) << size;
  }
}

TEST_F(GatewayTest, GzipAnswerIsRelayedDecoded) {
  const std::string body = R"({"status":"success","data":{"result":[]}})";
  prometheus_.SetScript([&](const RecordedRequest&) {
    return StandInAction{200, {{"Content-Encoding", "gzip"}}, Gzip(body)};
  });
  EXPECT_EQ(Get("/api/v1/query?query=up").body, body);
}

// A figure of /proc/self/status, in KiB.
long ProcStatusKib(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Resets the process's peak resident size (VmHWM) to its current one.
bool ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Sends a query and reads the answer in pieces, comparing them with `expected` as they come,
// so that the reader holds no copy of a huge body.
struct StreamedAnswer {
  unsigned status = 0;
  std::uint64_t length = 0;  // bytes of body read
  bool same = true;          // every byte read equals `expected` at its place
  bool complete = false;     // the answer ended as framed
};
StreamedAnswer GetStreamed(unsigned short port, std::string_view expected) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(std::string(
                     "GET /api/v1/query?query=up HTTP/1.1\r\nHost: x\r\nX-Test-Project: p1\r\n\r\n")));
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> p;
  p.body_limit(boost::none);
  StreamedAnswer a;
  boost::system::error_code ec;
  bhttp::read_header(s, buf, p, ec);
  if (ec) return a;
  a.status = p.get().result_int();
  std::string piece(64 * 1024, '\0');
  while (!p.is_done()) {
    p.get().body().data = piece.data();
    p.get().body().size = piece.size();
    bhttp::read(s, buf, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return a;
    std::size_t n = piece.size() - p.get().body().size;
    if (a.length + n > expected.size() ||
        std::string_view(piece.data(), n) != expected.substr(a.length, n)) {
      a.same = false;
    }
    a.length += n;
  }
  a.complete = true;
  return a;
}

// With "compression-passthrough", the client's Accept-Encoding chooses what Prometheus is
// asked for; a gzip answer goes to a gzip client byte for byte, any other client gets the
// identity coding. Without the feature, gzip is asked for and relayed decoded, whatever the
// client accepts.
class CompressionTest : public GatewayTest {
 protected:
  void SetUp() override {
    features_.CompressionPassthrough = true;
    GatewayTest::SetUp();
  }
};

TEST_F(CompressionTest, ClientsCodingDecidesWhatIsAskedAndRelayed) {
  const std::string body = R"({"status":"success","data":{"resultType":"vector","result":[]}})";
  const std::string coded = Gzip(body);
  // Prometheus codes its answer when asked for gzip, as it does.
  prometheus_.SetScript([&](const RecordedRequest& r) {
    if (r.headers[bhttp::field::accept_encoding] == "gzip") {
      return StandInAction{200, {{"Content-Encoding", "gzip"}}, coded};
    }
    return StandInAction{200, {}, body};
  });
  struct Case {
    const char* accept_encoding;  // the client's field(s), raw; "" for none
    bool gzip;                    // asked of Prometheus and relayed coded, else identity
  };
  const Case cases[] = {
      {"", false},
      {"Accept-Encoding: gzip\r\n", true},
      {"Accept-Encoding: GZip\r\n", true},
      {"Accept-Encoding: gzip, deflate, br\r\n", true},
      {"Accept-Encoding: br;q=1.0, gzip;q=0.8, *;q=0.1\r\n", true},
      {"Accept-Encoding: *\r\n", true},
      {"Accept-Encoding: x-gzip\r\n", true},
      {"Accept-Encoding: identity;q=0, gzip\r\n", true},
      {"Accept-Encoding: gzip;q=0\r\n", false},
      {"Accept-Encoding: *;q=0.5, gzip;q=0\r\n", false},
      {"Accept-Encoding: br, zstd\r\n", false},
      {"Accept-Encoding: identity\r\n", false},
      {"Accept-Encoding: gzip;q=2\r\n", false},
      {"Accept-Encoding: gzip;level=9\r\n", false},
      {"Accept-Encoding: gz ip\r\n", false},
      {"Accept-Encoding: gzip\r\nAccept-Encoding: gzip\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept_encoding);
    Answer a = Get("/api/v1/query?query=up", std::string("X-Test-Project: p1\r\n") + c.accept_encoding);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(LastForwarded().headers[bhttp::field::accept_encoding], c.gzip ? "gzip" : "identity");
    EXPECT_EQ(a.body, c.gzip ? coded : body);
    EXPECT_EQ(a.headers[bhttp::field::content_encoding], c.gzip ? "gzip" : "");
    EXPECT_EQ(a.headers[bhttp::field::vary], c.gzip ? "Accept-Encoding" : "");
    EXPECT_EQ(a.headers[bhttp::field::content_type], "application/json");
  }
  // A huge field is doubtful too.
  std::string huge;
  while (huge.size() < 2000) huge += "identity;q=0.5, ";
  Answer a = Get("/api/v1/query?query=up",
                 "X-Test-Project: p1\r\nAccept-Encoding: " + huge + "gzip\r\n");
  EXPECT_EQ(LastForwarded().headers[bhttp::field::accept_encoding], "identity");
  EXPECT_EQ(a.body, body);
}

// A gzip answer to a client that asked for identity (a proxy in between coded it anyway) is
// decoded; a coded answer that is not valid gzip reaches a gzip client as it came.
TEST_F(CompressionTest, UnaskedGzipIsDecodedAndBrokenGzipRelayedAsReceived) {
  const std::string body = R"({"status":"success"})";
  prometheus_.SetScript([&](const RecordedRequest&) {
    return StandInAction{200, {{"Content-Encoding", "gzip"}}, Gzip(body)};
  });
  EXPECT_EQ(Get("/api/v1/query?query=up").body, body);
  prometheus_.SetScript([&](const RecordedRequest&) {
    return StandInAction{200, {{"Content-Encoding", "gzip"}}, "not gzip at all"};
  });
  Answer a = Get("/api/v1/query?query=up", "X-Test-Project: p1\r\nAccept-Encoding: gzip\r\n");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "not gzip at all");
  EXPECT_EQ(a.headers[bhttp::field::content_encoding], "gzip");
}

// A large compressed answer is held as its compressed bytes, in a file beyond 4 MiB, and
// relayed whole.
TEST_F(CompressionTest, LargeCompressedAnswerIsRelayedWhole) {
  // Values that compress little, so that the coded answer itself is over 4 MiB.
  std::string body = R"({"status":"success","data":{"result":[{"metric":{},"values":[)";
  for (std::uint64_t x = 1; body.size() < (12u << 20); x = x * 6364136223846793005u + 1) {
    body += "[1,\"" + std::to_string(x >> 11) + "\"],";
  }
  body += "[1,\"0\"]]}]}}";
  const std::string coded = Gzip(body);
  ASSERT_GT(coded.size(), 4u << 20);
  prometheus_.SetScript([&](const RecordedRequest&) {
    return StandInAction{200, {{"Content-Encoding", "gzip"}}, coded};
  });
  Answer a = Get("/api/v1/query?query=up", "X-Test-Project: p1\r\nAccept-Encoding: gzip\r\n");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body.size(), coded.size());
  EXPECT_TRUE(a.body == coded);
}

TEST_F(GatewayTest, WithoutPassthroughGzipIsAskedAndRelayedDecoded) {
  const std::string body = R"({"status":"success"})";
  prometheus_.SetScript([&](const RecordedRequest&) {
    return StandInAction{200, {{"Content-Encoding", "gzip"}}, Gzip(body)};
  });
  for (const char* accept : {"", "Accept-Encoding: gzip\r\n", "Accept-Encoding: identity\r\n"}) {
    Answer a = Get("/api/v1/query?query=up", std::string("X-Test-Project: p1\r\n") + accept);
    EXPECT_EQ(LastForwarded().headers[bhttp::field::accept_encoding], "gzip");
    EXPECT_EQ(a.body, body);
    EXPECT_EQ(a.headers.count(bhttp::field::content_encoding), 0u);
    EXPECT_EQ(a.headers.count(bhttp::field::vary), 0u);
  }
}

TEST_F(GatewayTest, HugeAnswersAreRelayedWholeInBoundedMemory) {
  if (!ResetPeakRss()) GTEST_SKIP() << "/proc/self/clear_refs cannot be written";
  std::string body;
  for (int i = 0; body.size() < (64u << 20); ++i) body += std::to_string(i) + ",";
  const std::string coded = Gzip(body);
  auto framed = [](std::string_view fields, const std::string& payload) {
    return std::make_shared<const std::string>(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(fields) +
        "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload);
  };
  const std::shared_ptr<const std::string> answers[] = {
      framed("", body), framed("Content-Encoding: gzip\r\n", coded)};
  for (const auto& answer : answers) {
    prometheus_.SetScript([&](const RecordedRequest&) {
      StandInAction action;
      action.shared_raw = answer;
      return action;
    });
    ASSERT_TRUE(ResetPeakRss());
    const long before = ProcStatusKib("VmHWM");
    StreamedAnswer a = GetStreamed(server_->port(), body);
    const long growth = ProcStatusKib("VmHWM") - before;
    EXPECT_EQ(a.status, 200u);
    EXPECT_TRUE(a.complete);
    EXPECT_TRUE(a.same);
    EXPECT_EQ(a.length, body.size());
    // The answer is 64 MiB; what it costs in memory is the spill threshold and some buffers.
    // The sanitizers' own memory (AddressSanitizer's quarantine of freed memory,
    // ThreadSanitizer's shadow of every byte touched) counts in RSS too.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(growth, 16 * 1024) << "peak RSS grew by " << growth << " KiB";
#endif
    std::printf("huge answer (%zu bytes on the wire): peak RSS grew by %ld KiB\n",
                answer->size(), growth);
  }
}

TEST_F(GatewayTest, BrokenPrometheusGives500AndOneRecordThenRecovers) {
  const StandInAction broken[] = {
      {200, {}, "", std::chrono::milliseconds(0), "garbage\r\n\r\n", true},
      {200, {}, "", std::chrono::milliseconds(0), "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", true},
      {200, {{"Content-Encoding", "gzip"}}, "not gzip at all"},
  };
  for (const StandInAction& action : broken) {
    prometheus_.SetScript([&](const RecordedRequest&) { return action; });
    std::size_t before = log_.Text().size();
    Answer a = Get("/api/v1/query?query=up");
    EXPECT_EQ(a.status, 500u) << action.raw << action.body;
    EXPECT_EQ(a.body, "");
    std::string records = log_.Text().substr(before);
    std::regex error_line("level=error ts=\\S+ caller=\\S+ err=.*\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(records.begin(), records.end(), error_line),
                            std::sregex_iterator()),
              1)
        << records;
  }
  prometheus_.SetScript([](const RecordedRequest&) { return StandInAction{200, {}, "ok"}; });
  EXPECT_EQ(Get("/api/v1/query?query=up").body, "ok");
}

TEST_F(GatewayTest, ClientLeavingCancelsTheExchange) {
  prometheus_.SetScript([](const RecordedRequest&) {
    return StandInAction{200, {}, "late", std::chrono::milliseconds(1500)};
  });
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    std::string raw = "GET /api/v1/query?query=up HTTP/1.1\r\nX-Test-Project: p1\r\n\r\n";
    asio::write(s, asio::buffer(raw));
    while (prometheus_.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }  // the client closes while Prometheus computes
  std::string text;
  for (int i = 0; i < 400 && text.find("context canceled") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    text = log_.Text();
  }
  EXPECT_NE(text.find("level=error"), std::string::npos) << text;
  EXPECT_NE(text.find("context canceled"), std::string::npos) << text;

  prometheus_.SetScript([](const RecordedRequest&) { return StandInAction{200, {}, "ok"}; });
  EXPECT_EQ(Get("/api/v1/query?query=up").body, "ok");
}

// The connection's next request may be buffered with the last one, arrive while the last one's
// handler runs (seen by the watch on the client, which must leave it unread) or arrive after
// the last answer (the wait of the idle client, the same watch going on): each is answered,
// in order, request after request.
TEST_F(GatewayTest, NextRequestsAreAnsweredInOrderWheneverTheyArrive) {
  prometheus_.SetScript([](const RecordedRequest& r) {
    const auto at = r.target.find("query=");
    return StandInAction{200, {}, r.target.substr(at + 6, 1), std::chrono::milliseconds(50)};
  });
  enum class Arrival { kWithTheLast, kWhileTheLastRuns, kAfterTheLastAnswer };
  for (Arrival arrival : {Arrival::kWithTheLast, Arrival::kWhileTheLastRuns, Arrival::kAfterTheLastAnswer}) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    const auto request = [](char q) {
      return std::string("GET /api/v1/query?query=") + q + " HTTP/1.1\r\nX-Test-Project: p1\r\n\r\n";
    };
    boost::beast::flat_buffer buf;
    const auto read_answer = [&](char q) {
      bhttp::response<bhttp::string_body> res;
      boost::system::error_code ec;
      bhttp::read(s, buf, res, ec);
      EXPECT_FALSE(ec) << static_cast<int>(arrival) << " " << q << ": " << ec.message();
      EXPECT_EQ(res.body(), std::string(1, q)) << static_cast<int>(arrival);
    };
    const std::string queries = "abcd";
    const std::size_t seen_before = prometheus_.Requests().size();
    if (arrival == Arrival::kWithTheLast) {
      std::string all;
      for (char q : queries) all += request(q);
      asio::write(s, asio::buffer(all));
      for (char q : queries) read_answer(q);
    } else if (arrival == Arrival::kWhileTheLastRuns) {
      asio::write(s, asio::buffer(request(queries[0])));
      for (std::size_t i = 1; i < queries.size(); ++i) {
        while (prometheus_.Requests().size() < seen_before + i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        asio::write(s, asio::buffer(request(queries[i])));
        read_answer(queries[i - 1]);
      }
      read_answer(queries.back());
    } else {
      for (char q : queries) {
        asio::write(s, asio::buffer(request(q)));
        read_answer(q);
      }
    }
  }
}

// One worker thread: a small query sent while a large one is being parsed is forwarded and
// answered before the large one ever reaches Prometheus.
TEST_F(GatewayTest, SmallQueryIsAnsweredWhileALargeOneIsParsed) {
  TearDown();
  threads_ = 1;
  Start(prometheus_.address());
  prometheus_.SetScript([](const RecordedRequest& r) {
    const bool small = r.target.find("query=small") != std::string::npos;
    // The small answer is late, so that a large request handled on the I/O thread would be
    // forwarded first.
    return StandInAction{200, {}, small ? "small" : "large",
                         std::chrono::milliseconds(small ? 500 : 0)};
  });
  // Every offload thread waits until the test lets it go; jobs run in the order they were
  // handed over, so the large request's work waits behind them, whatever the machine's speed.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    SubmitOffloadJob([released] { released.wait(); });
  }
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() { if (!std::exchange(done, true)) p.set_value(); }
    ~Release() { (*this)(); }
  } let_go{release};

  // About 256 KB of distinct regex matchers, percent-encoded in a form body.
  std::string body = "query=%7Bjob%3D%22x%22";
  for (int i = 0; body.size() < (256u << 10); ++i) {
    body += "%2Cl" + std::to_string(i) + "%3D~%22a.%2Ab" + std::to_string(i) + "%22";
  }
  body += "%7D";
  asio::io_context io;
  tcp::socket large(io), small(io);
  large.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  small.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  asio::write(large, asio::buffer("POST /api/v1/query HTTP/1.1\r\nX-Test-Project: p1\r\n"
                                  "Content-Type: application/x-www-form-urlencoded\r\n"
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                  body));
  for (int unsent = 1; unsent > 0;) ::ioctl(large.native_handle(), TIOCOUTQ, &unsent);
  asio::write(small, asio::buffer(std::string(
                         "GET /api/v1/query?query=small HTTP/1.1\r\nX-Test-Project: p1\r\n\r\n")));

  EXPECT_EQ(ReadAnswer(small).body, "small");
  // The large query waits for its turn on the pool: not forwarded, not answered.
  EXPECT_EQ(prometheus_.Requests().size(), 1u);
  EXPECT_EQ(large.available(), 0u);
  let_go();
  Answer a = ReadAnswer(large);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "large");
  ASSERT_EQ(prometheus_.Requests().size(), 2u);
  EXPECT_NE(prometheus_.Requests()[1].target.find("project_id%3D%22p1%22%7D"), std::string::npos);
}

TEST_F(GatewayTest, PrometheusDownGives500WithFramedError) {
  TearDown();
  std::string dead;
  {
    StandInServer gone([](const RecordedRequest&) { return StandInAction{}; });
    dead = gone.address();
  }
  Start(dead);
  Answer a = Get("/api/v1/query?query=up");
  EXPECT_EQ(a.status, 500u);
  EXPECT_NE(log_.Text().find("err=\"Get \\\"http://" + dead + "/api/v1/query?query="),
            std::string::npos)
      << log_.Text();
}

// What a connection may hold unparsed: a header block of 1 MiB + 4 KiB and one 64 KiB read.
constexpr std::size_t kUnparsedBound = (1 << 20) + 4096 + 65536;

TEST_F(GatewayTest, ServerAnswersByItself) {
  struct Case {
    std::string raw;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 404, "404 page not found\n"},
      {"GET /api/v1/query/?query=up HTTP/1.1\r\n\r\n", 301, ""},
      {"PUT /api/v1/query HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, "Method Not Allowed\n"},
      {"OPTIONS * HTTP/1.1\r\n\r\n", 200, ""},
      {"GET /api/v1/query HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "Unsupported transfer encoding"},
      {"GET /%zz HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
      {"GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string((1 << 20) + 4096, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      // One field longer than a header field can hold.
      {"GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"POST /api/v1/query HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "400 Bad Request"},
      // A chunk line or a trailer block longer than a header block and one read may be is
      // refused once that much is buffered, not kept growing.
      {"POST /api/v1/query HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(kUnparsedBound + 64, 'e'),
       400, "400 Bad Request"},
      {"POST /api/v1/query HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" +
           [] {
             std::string many;
             while (many.size() <= kUnparsedBound) many += "X-T: " + std::string(1000, 'v') + "\r\n";
             return many;
           }(),
       400, "400 Bad Request"},
  };
  for (const Case& c : cases) {
    Answer a = Send(c.raw);
    EXPECT_EQ(a.status, c.status) << c.raw.substr(0, 60);
    if (c.status != 301) {
      EXPECT_EQ(a.body, c.body) << c.raw.substr(0, 60);
    }
  }
  // A field value longer than 64 KiB (here a redirect's Location) is sent like any other,
  // not lost with the connection.
  {
    const std::string query = "x=" + std::string(70000, 'a');
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    asio::write(s, asio::buffer("GET /api/v1/query/?" + query + " HTTP/1.1\r\nConnection: close\r\n\r\n"));
    std::string bytes;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(bytes), ec);
    EXPECT_EQ(bytes.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << bytes.substr(0, 60);
    EXPECT_NE(bytes.find("\r\nLocation: /api/v1/query?" + query + "\r\n"), std::string::npos);
  }
  // HEAD gets the header only.
  Answer head = Send("HEAD /api/v1/query HTTP/1.1\r\n\r\n", true);
  EXPECT_EQ(head.status, 405u);
  EXPECT_NE(head.headers["Allow"].find("OPTIONS"), std::string_view::npos);
  EXPECT_TRUE(prometheus_.Requests().empty());
  EXPECT_EQ(Get("/api/v1/query?query=up").status, 200u);  // still serving
}

// The real routes and authentication stage, with a stand-in session backend: trailer fields
// of a chunked request must never count as header fields.
class TrailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg = DefaultConfig();
    cfg.PrometheusAddress = prometheus_.address();
    cfg.BackendAuthUrl = "http://" + identity_.address() + "/api/v2/accounts/whoami/";
    ASSERT_FALSE(cfg.LogLevel.Set("error").has_value());
    served_ = testing::ServedGateway::Start(cfg, 1);
    ASSERT_NE(served_, nullptr);
  }

  // What a request led to: its answer and what reached the identity service and Prometheus.
  struct Outcome {
    unsigned status = 0;
    std::string connection;
    std::vector<std::string> identity_cookies;
    std::vector<std::string> forwarded;
    bool operator==(const Outcome&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
      os << o.status << " connection=" << o.connection << " cookies=";
      for (const auto& c : o.identity_cookies) os << "[" << c << "]";
      os << " forwarded=";
      for (const auto& f : o.forwarded) os << "[" << f << "]";
      return os;
    }
  };

  // Sends a chunked POST with `fields` in its header and `trailer` after its last chunk. Each
  // call uses a token of its own ("{tok}" in the texts), so no answer comes from the cache.
  Outcome Send(const std::string& target, std::string fields, std::string trailer) {
    std::string token = "tok" + std::to_string(++calls_);
    for (std::string* text : {&fields, &trailer}) {
      for (std::size_t at; (at = text->find("{tok}")) != std::string::npos;) {
        text->replace(at, 5, token);
      }
    }
    std::size_t identity_seen = identity_.Requests().size();
    std::size_t prometheus_seen = prometheus_.Requests().size();
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), served_->port()});
    asio::write(s, asio::buffer("POST " + target + " HTTP/1.1\r\nHost: x\r\n" + fields +
                                "Transfer-Encoding: chunked\r\n\r\n8\r\nquery=up\r\n0\r\n" +
                                trailer + "\r\n"));
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    boost::system::error_code ec;
    bhttp::read(s, buf, res, ec);
    Outcome o;
    o.status = ec ? 0 : res.result_int();
    o.connection = std::string(res[bhttp::field::connection]);
    auto identity = identity_.Requests();
    for (std::size_t i = identity_seen; i < identity.size(); ++i) {
      o.identity_cookies.push_back(std::string(identity[i].headers[bhttp::field::cookie]));
    }
    auto forwarded = prometheus_.Requests();
    for (std::size_t i = prometheus_seen; i < forwarded.size(); ++i) {
      o.forwarded.push_back(forwarded[i].target);
    }
    return o;
  }

  StandInServer identity_{[](const RecordedRequest&) {
    return StandInAction{200, {{"Content-Type", "application/json"}}, R"({"project_id":"p2"})"};
  }};
  StandInServer prometheus_{[](const RecordedRequest&) {
    return StandInAction{200, {{"Content-Type", "application/json"}}, R"({"status":"success"})"};
  }};
  std::unique_ptr<testing::ServedGateway> served_;
  int calls_ = 0;
};

TEST_F(TrailerTest, TrailerFieldsAreAsIfAbsent) {
  struct Case {
    const char* target;
    const char* fields;
    const char* trailer;
  };
  const Case cases[] = {
      {"/api/v1/query?query=up", "", "X-Auth-Token: {tok}\r\n"},
      {"/api/v1/query?query=up", "X-Auth-Token: {tok}\r\n", "Cookie: session=other\r\n"},
      {"/api/v1/query?query=up", "X-Auth-Token: {tok}\r\nCookie: sessionb=mine\r\n",
       "X-Session-Id: b\r\n"},
      {"/api/v1/query?query=up", "X-Auth-Token: {tok}\r\nX-Session-Id: b\r\n",
       "Cookie: sessionb=other\r\n"},
      {"/api/v1/query", "X-Auth-Token: {tok}\r\n",
       "Content-Type: application/x-www-form-urlencoded\r\n"},
      {"/api/v1/query?query=up", "X-Auth-Token: {tok}\r\n", "Connection: close\r\n"},
  };
  for (const Case& c : cases) {
    Outcome absent = Send(c.target, c.fields, "");
    Outcome trailed = Send(c.target, c.fields, c.trailer);
    EXPECT_EQ(trailed, absent) << c.trailer;
    EXPECT_NE(absent.status, 0u) << c.trailer;
  }
  // The fields themselves are read when they come in the header.
  EXPECT_EQ(Send("/api/v1/query?query=up", "X-Auth-Token: {tok}\r\n", "").status, 200u);
  EXPECT_EQ(Send("/api/v1/query?query=up", "", "").status, 401u);
}

TEST(NewScopegateTest, RejectsAnInvalidPrometheusAddress) {
  for (const char* address : {"127.0.0.1:abc", "127.0.0.1:9090/%zz", "127.0.0.1:9090/a\x01"}) {
    Config cfg = DefaultConfig();
    cfg.PrometheusAddress = address;
    ASSERT_FALSE(cfg.LogLevel.Set("info").has_value());
    auto gate = NewScopegate(cfg);
    ASSERT_FALSE(gate.ok()) << address;
    EXPECT_NE(gate.error().find(address), std::string::npos) << gate.error();
  }
}

TEST(BackendClientTest, EndpointUrlJoinsAndCleans) {
  struct Case {
    const char* address;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"127.0.0.1:9090", "/api/v1/query", "http://127.0.0.1:9090/api/v1/query"},
      {"127.0.0.1:9090/", "/api/v1/query", "http://127.0.0.1:9090/api/v1/query"},
      {"prom:9090/prefix//", "/api/v1/query_range", "http://prom:9090/prefix/api/v1/query_range"},
      {"prom:9090/a/b", "/api/v1/./x/../query", "http://prom:9090/a/b/api/v1/query"},
  };
  metrics::Metrics counted;
  for (const Case& c : cases) {
    auto target = TargetOfAddress(c.address);
    ASSERT_TRUE(target.ok()) << c.address;
    auto client = BackendClient::New(std::move(*target), metrics::Backend::kPrimary, {}, counted);
    EXPECT_EQ(client->endpointText(c.path), c.url);
  }
}

// The endpoint URLs kept for reuse are those of their own paths, however many paths share
// the slots they are kept in.
TEST(BackendClientTest, KeptEndpointUrlsAreTheirPaths) {
  metrics::Metrics counted;
  auto client =
      BackendClient::New(*TargetOfAddress("prom:9090/p"), metrics::Backend::kPrimary, {}, counted);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      const std::string path = "/api/v1/x" + std::to_string(i);
      auto url = client->endpointUrl(path);
      ASSERT_TRUE(url.ok()) << url.error();
      EXPECT_EQ(url->buffer(), "http://prom:9090/p" + path);
      auto again = client->endpointUrl(path);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->buffer().data(), url->buffer().data()) << "made afresh: " << path;
    }
  }
}

// Worker threads share the kept URLs: each gets its own path's, while others replace them.
TEST(BackendClientTest, KeptEndpointUrlsAreSharedBetweenThreads) {
  metrics::Metrics counted;
  auto client =
      BackendClient::New(*TargetOfAddress("prom:9090"), metrics::Backend::kPrimary, {}, counted);
  std::atomic<int> wrong{0};
  auto ask = [&](int first) {
    for (int i = 0; i < 2000; ++i) {
      const std::string path = "/p" + std::to_string((first + i) % 40);
      auto url = client->endpointUrl(path);
      if (!url.ok() || url->buffer() != "http://prom:9090" + path) ++wrong;
    }
  };
  std::thread other(ask, 7);
  ask(0);
  other.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace scopegate
