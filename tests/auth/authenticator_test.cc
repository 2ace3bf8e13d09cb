// The authentication stage against a stand-in session backend: the validation request,
// every failure, the log records, the cache and the collapsing of concurrent requests.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "src/auth/authenticator.h"
#include "src/frame/config.h"
#include "src/frame/logger.h"
#include "src/http/client/client.h"
#include "tests/auth/identity_stand_in.h"

namespace scopegate {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using testing_support::IdentityStandIn;
using Reply = IdentityStandIn::Reply;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// The role "admin" matters: with the all-projects parameter set, this document grants every
// project, otherwise p2.
constexpr const char* kSession = R"({"project_id":"p2","roles":[{"id":"admin"}]})";
constexpr const char* kWhoami = "/api/v2/accounts/whoami/";

// The records a Logger wrote to a pipe, without their "ts" and "caller" pairs.
class LogPipe {
 public:
  LogPipe() {
    if (pipe(fds_) != 0) abort();
    // Take reads until the pipe has nothing more to give. On a blocking descriptor that last read
    // would wait for a record that may not come, as no write end is closed before the destructor.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~LogPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // Returns the complete records written since the last call. A test can therefore call it once to
  // discard earlier records and again to see just the new ones.
  std::vector<std::string> Take() {
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, n);
    // The pattern includes the space in front of a pair, so that removing it leaves the others
    // separated by one space: "level=debug ts=1 msg=x" becomes "level=debug msg=x".
    static const std::regex kVarying(R"( (ts|caller)=\S+)");
    std::vector<std::string> records;
    size_t start = 0;
    for (size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
      records.push_back(std::regex_replace(text_.substr(start, end - start), kVarying, ""));
    }
    // Text after the last newline stays for the next call, which may bring the rest of that
    // record.
    text_.erase(0, start);
    return records;
  }

 private:
  int fds_[2];
  std::string text_;
};

// A text as a logfmt value shows it: in double quotes, with quotes and backslashes escaped.
std::string Quoted(const std::string& text) {
  // The text a"b becomes "a\"b". Nothing else is escaped, so it suits messages without control
  // characters.
  std::string q = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// Gives a port on which a connection is refused. Port 0 lets the system pick a free one, and the
// acceptor is gone by the time the caller uses the number.
unsigned short ClosedPort() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();  // closed again when `a` goes
}

// The stage with a stand-in that serves as both identity services. Over TLS, the client
// trusts the stand-in's certificate through SSL_CERT_FILE.
class StageTest : public testing::Test {
 protected:
  // The environment variable has to be set before Rebuild, which creates the client;
  // UntrustedCertificateIs500 depends on the same order the other way round.
  explicit StageTest(IdentityStandIn::Transport transport) : backend_(transport) {
    if (!backend_.certificate_file().empty()) {
      setenv("SSL_CERT_FILE", backend_.certificate_file().c_str(), 1);
    }
    cfg_.KeystoneAddress = "127.0.0.1:" + std::to_string(backend_.port());
    cfg_.BackendAuthUrl = BackendUrl(backend_.port());
    (void)cfg_.LogLevel.Set("debug");
    Rebuild();
  }
  // The environment belongs to the whole process, so the variable must not reach the next test.
  ~StageTest() override { unsetenv("SSL_CERT_FILE"); }

  static std::string BackendUrl(unsigned short port) {
    return "http://127.0.0.1:" + std::to_string(port) + kWhoami;
  }

  // Builds the stage anew from cfg_, with an empty cache and short client time limits.
  void Rebuild() {
    auth_.reset();
    http::ClientOptions o;
    o.connect_timeout = 2s;
    o.overall_timeout = 500ms;
    o.redirects_always_get = true;
    client_ = http::Client::New(o);
    logger_ = NewLogger(cfg_, log_.fd());
    tokens_ = std::make_unique<TokenCache>(cfg_.CacheMaxSize);
    auth_ = std::make_unique<Authenticator>(cfg_, *client_, *tokens_, group_, *logger_, metrics_);
  }

  // The reply holds for every request until the script is set again, so a test can change the
  // answer between two runs.
  void Answer(Reply reply) {
    backend_.SetScript([reply](const IdentityStandIn::Recorded&) { return reply; });
  }

  // Queues one authentication on ctx_ and returns; nothing runs until Turn drives the context.
  // Tests use this to have several requests under way together, begun in the order of their Start
  // calls.
  std::future<authResult> Start(Headers headers, std::string all_projects = "",
                                asio::cancellation_slot slot = {}) {
    auto fields = std::make_shared<beast::http::fields>();
    // insert keeps repeated names as separate fields, where set would replace the earlier one;
    // ValidationRequestAndGrant needs two fields of the same name.
    for (const auto& [name, value] : headers) fields->insert(name, value);
    auto param = [all_projects] { return all_projects; };
    return asio::co_spawn(
        ctx_,
        [this, fields, param]() -> asio::awaitable<authResult> {
          authResult r = co_await auth_->authenticate(*fields, param);
          co_return r;
        },
        asio::bind_cancellation_slot(slot, asio::use_future));
  }

  // The thread that waits is also the one that runs ctx_, so calling get straight away would block
  // for good. The future is polled between steps instead.
  authResult Await(std::future<authResult>& f) {
    Turn([&] { return f.wait_for(0s) == std::future_status::ready; });
    return f.get();
  }

  // Runs the test's io_context until `done`; it may run out of work on the way.
  template <class Done>
  void Turn(Done done) {
    while (!done()) {
      ctx_.restart();
      ctx_.run_one_for(10ms);
    }
  }

  authResult Run(Headers headers, std::string all_projects = "") {
    auto f = Start(std::move(headers), std::move(all_projects));
    return Await(f);
  }

  static void ExpectProject(const authResult& r, const std::string& project) {
    EXPECT_FALSE(r.err);
    // An empty project stands for all projects. It differs from a projectId that is not set, which
    // does not compare equal to an empty string.
    EXPECT_EQ(r.projectId, project);
  }
  static void ExpectError(const authResult& r, int64_t code) {
    // An ASSERT here ends the helper before it dereferences a missing error.
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.projectId);
    EXPECT_EQ(r.err->code, code);
    // A 500 carries the underlying error, whose message the tests compare with the log; a 401
    // carries none.
    EXPECT_EQ(r.err->e.has_value(), code == 500);
  }

  // Members are destroyed in reverse order: ctx_ goes first, with any coroutine still suspended in
  // it, while the stage, client and cache that such a coroutine uses still exist. The logger
  // likewise goes before the pipe it writes to.
  IdentityStandIn backend_;
  Config cfg_ = DefaultConfig();
  LogPipe log_;
  std::unique_ptr<http::Client> client_;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<TokenCache> tokens_;
  CallGroup group_;
  metrics::Metrics metrics_;
  std::unique_ptr<Authenticator> auth_;
  asio::io_context ctx_;
};

class AuthenticateTest : public StageTest {
 protected:
  AuthenticateTest() : StageTest(IdentityStandIn::Transport::kPlain) {}
};

class KeystoneTest : public StageTest {
 protected:
  KeystoneTest() : StageTest(IdentityStandIn::Transport::kTls) {}
};

TEST_F(AuthenticateTest, NoTokenIsRefusedSilently) {
  ExpectError(Run({}), 401);
  // An empty token counts as no token, even beside a session cookie.
  ExpectError(Run({{"X-Auth-Token", ""}, {"Cookie", "session=x"}}), 401);
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_TRUE(log_.Take().empty());
}

// The first of two X-Auth-Token fields is used and sent under both token headers. With "abc" as
// X-Session-Id, the cookie value comes from "sessiona" rather than "session", but is forwarded
// under the name "session", in quotes because it contains a space.
TEST_F(AuthenticateTest, ValidationRequestAndGrant) {
  Answer({.body = kSession});
  ExpectProject(Run({{"X-Auth-Token", "tok"},
                     {"X-Auth-Token", "second"},
                     {"X-Session-Id", "abc"},
                     {"Cookie", "session=plain; sessiona=\"v w\""}}),
                "p2");
  auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, kWhoami);
  EXPECT_EQ(reqs[0].headers["X-Auth-Token"], "tok");
  EXPECT_EQ(reqs[0].headers["X-Subject-Token"], "tok");
  EXPECT_EQ(reqs[0].headers["Cookie"], "session=\"v w\"");
  EXPECT_EQ(log_.Take(),
            (std::vector<std::string>{
                R"(level=debug msg="Validate token")",
                R"(level=info msg="{\"project_id\":\"p2\",\"roles\":[{\"id\":\"admin\"}]}")"}));
}

TEST_F(AuthenticateTest, CookieHeaderForms) {
  Answer({.body = kSession});
  // The cases cover a missing cookie, which is sent as an empty value, quotes that are dropped
  // when not needed, and a comma that requires them. Each has its own token, so none is answered
  // from the cache.
  const std::vector<std::pair<Headers, std::string>> cases = {
      {{{"X-Auth-Token", "t1"}}, "session="},
      {{{"X-Auth-Token", "t2"}, {"Cookie", "session=\"quoted\""}}, "session=quoted"},
      {{{"X-Auth-Token", "t3"}, {"Cookie", "session=a,b"}}, "session=\"a,b\""},
  };
  for (const auto& [headers, cookie] : cases) {
    ExpectProject(Run(headers), "p2");
    EXPECT_EQ(backend_.requests().back().headers["Cookie"], cookie);
  }
}

TEST_F(AuthenticateTest, LiveCacheEntryAnswersSilently) {
  Answer({.body = kSession});
  ExpectProject(Run({{"X-Auth-Token", "tok"}}), "p2");
  log_.Take();
  // From here on the service would refuse, so a second grant can come only from the cache.
  Answer({.status = 503});
  ExpectProject(Run({{"X-Auth-Token", "tok"}}), "p2");
  EXPECT_EQ(backend_.requests().size(), 1u);
  EXPECT_TRUE(log_.Take().empty());
  // Another session cookie value is another credential.
  ExpectError(Run({{"X-Auth-Token", "tok"}, {"Cookie", "session=other"}}), 401);
  EXPECT_EQ(backend_.requests().size(), 2u);
}

// The same token is sent each time, and five requests for five refusals show that none was cached.
// The bodies name a project, yet any status here other than 200 refuses, even 201. The log has no
// record of the body in these cases.
TEST_F(AuthenticateTest, RefusalsAreNotCached) {
  const std::vector<Reply> refusals = {
      {.status = 201, .body = kSession}, {.status = 204},
      {.status = 301, .body = kSession}, {.status = 401, .body = kSession},
      {.status = 503, .body = kSession},
  };
  for (const Reply& reply : refusals) {
    Answer(reply);
    ExpectError(Run({{"X-Auth-Token", "tok"}}), 401);
    EXPECT_EQ(log_.Take(), (std::vector<std::string>{R"(level=debug msg="Validate token")"}))
        << reply.status;
  }
  EXPECT_EQ(backend_.requests().size(), refusals.size());
}

// These exchanges succeed but yield no project, which gives a 401 and not a 500. The all-projects
// parameter is "true" throughout, so asking for all projects does not make up for a missing one. A
// body that fails to decompress is logged like an empty one.
TEST_F(AuthenticateTest, BodiesThatNameNoProject) {
  const std::vector<std::pair<Reply, std::string>> cases = {
      {{.body = ""}, "level=info msg="},
      {{.body = "not json"}, R"(level=info msg="not json")"},
      {{.body = "null"}, "level=info msg=null"},
      {{.body = R"({"is_superuser":true})"}, R"(level=info msg="{\"is_superuser\":true}")"},
      {{.body = "garbage", .headers = {{"Content-Encoding", "gzip"}}}, "level=info msg="},
  };
  for (const auto& [reply, record] : cases) {
    Answer(reply);
    ExpectError(Run({{"X-Auth-Token", "tok"}}, "true"), 401);
    EXPECT_EQ(log_.Take(),
              (std::vector<std::string>{R"(level=debug msg="Validate token")", record}))
        << reply.body;
  }
}

TEST_F(AuthenticateTest, ExchangeFailuresAre500AndRetried) {
  cfg_.BackendAuthUrl = BackendUrl(ClosedPort());
  Rebuild();
  // The second round uses the same token; its own "Validate token" record shows that the failure
  // was not cached.
  for (int attempt = 0; attempt < 2; ++attempt) {
    authResult r = Run({{"X-Auth-Token", "tok"}});
    ExpectError(r, 500);
    auto records = log_.Take();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], R"(level=debug msg="Validate token")");
    EXPECT_EQ(records[1], "level=error err=" + Quoted(r.err->e->message));
    EXPECT_NE(r.err->e->message.find("Get \"" + cfg_.BackendAuthUrl + "\""), std::string::npos)
        << r.err->e->message;
  }
}

TEST_F(AuthenticateTest, StalledServiceRunsOutOfTime) {
  // The delay is ten times the client's overall limit of 500 ms, so the exchange ends on the
  // limit.
  Answer({.body = kSession, .delay = 5s});
  authResult r = Run({{"X-Auth-Token", "tok"}});
  ExpectError(r, 500);
  EXPECT_NE(r.err->e->message.find("context deadline exceeded"), std::string::npos);
  auto records = log_.Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].rfind("level=error err=", 0), 0u);
}

TEST_F(AuthenticateTest, BodyCutShortCountsAsTheBody) {
  const std::string part = R"({"project_id":"p2"})";
  // The header promises 1000 bytes and 19 arrive. They form a complete document, so the project is
  // still granted.
  Answer({.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + part});
  ExpectProject(Run({{"X-Auth-Token", "tok"}}), "p2");
  EXPECT_EQ(log_.Take().back(), R"(level=info msg="{\"project_id\":\"p2\"}")");
}

TEST_F(AuthenticateTest, UnbuildableRequestIs500) {
  // The space in the port makes the URL unparsable, so the failure comes from building the request
  // and its message starts with "parse" instead of "Get".
  cfg_.BackendAuthUrl = "http://127.0.0.1:80 80/x";
  Rebuild();
  authResult r = Run({{"X-Auth-Token", "tok"}});
  ExpectError(r, 500);
  EXPECT_EQ(r.err->e->message.rfind("parse \"http://127.0.0.1:80 80/x\": ", 0), 0u);
  auto records = log_.Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], "level=error err=" + Quoted(r.err->e->message));
  EXPECT_TRUE(backend_.requests().empty());
}

// Tokens longer than 100 bytes go to https:// + KeystoneAddress + KeystoneAuthUrl. The
// stand-in speaks plain HTTP, so the TLS handshake fails, and the failure names the URL.
TEST_F(AuthenticateTest, LongTokensGoToKeystone) {
  authResult r = Run({{"X-Auth-Token", std::string(101, 'k')}});
  ExpectError(r, 500);
  EXPECT_EQ(
      r.err->e->message.rfind("Get \"https://" + cfg_.KeystoneAddress + "/v3/auth/tokens\"", 0), 0u)
      << r.err->e->message;
  // The other side of the limit: a token of exactly 100 bytes still goes to the session service,
  // which answers over plain HTTP.
  Answer({.body = kSession});
  ExpectProject(Run({{"X-Auth-Token", std::string(100, 's')}}), "p2");
  EXPECT_EQ(backend_.requests().back().headers["X-Auth-Token"], std::string(100, 's'));
}

TEST_F(AuthenticateTest, RedirectIsFollowed) {
  // Only the original target redirects. Any other gets the document, so the grant proves that the
  // second request was made.
  backend_.SetScript([](const IdentityStandIn::Recorded& r) {
    if (r.target == kWhoami) return Reply{.status = 302, .headers = {{"Location", "/moved"}}};
    return Reply{.body = kSession};
  });
  ExpectProject(Run({{"X-Auth-Token", "tok"}}), "p2");
  auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/moved");
  EXPECT_EQ(reqs[1].headers["X-Auth-Token"], "tok");  // same origin keeps the credential
}

// The first row holds the spellings that count as true and give an admin all projects, shown as an
// empty project. The second holds near misses, among them "tRUE" and a leading space, which leave
// the request confined to p2.
TEST_F(AuthenticateTest, AllProjects) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", ""},  {"t", ""},     {"T", ""},    {"true", ""},    {"TRUE", ""},   {"True", ""},
      {"", "p2"}, {"yes", "p2"}, {"on", "p2"}, {" true", "p2"}, {"tRUE", "p2"},
  };
  Answer({.body = kSession});
  int n = 0;
  for (const auto& [param, want] : cases) {
    SCOPED_TRACE(param);
    // A new token for each case, since a cached decision would be returned whatever the parameter
    // says.
    ExpectProject(Run({{"X-Auth-Token", "tok" + std::to_string(n++)}}, param), want);
  }
  // The parameter has no effect without the admin role: this member stays confined to p3.
  Answer({.body = R"({"project_id":"p3","roles":[{"id":"member"}]})"});
  ExpectProject(Run({{"X-Auth-Token", "member"}}, "true"), "p3");
}

// The parameter of the request that caused the validation decides what is cached. admin1 was
// validated without it and admin2 with it, and each keeps that scope when the parameter changes.
// Two requests for four runs confirm that the later ones came from the cache.
TEST_F(AuthenticateTest, CachedDecisionIsFinal) {
  Answer({.body = kSession});
  ExpectProject(Run({{"X-Auth-Token", "admin1"}}), "p2");
  ExpectProject(Run({{"X-Auth-Token", "admin1"}}, "true"), "p2");  // stays confined
  ExpectProject(Run({{"X-Auth-Token", "admin2"}}, "true"), "");
  ExpectProject(Run({{"X-Auth-Token", "admin2"}}), "");  // keeps all projects
  EXPECT_EQ(backend_.requests().size(), 2u);
}

// A cache of no lifetime, or of no room, keeps nothing: every request is validated.
TEST_F(AuthenticateTest, ZeroSizedCacheValidatesEveryTime) {
  const struct {
    const char* name;
    int64_t Config::*field;
  } cases[] = {{"ttl 0", &Config::CacheItemTTL}, {"capacity 0", &Config::CacheMaxSize}};
  const Config base = cfg_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_ = base;
    cfg_.*c.field = 0;
    Rebuild();
    Answer({.body = kSession});
    const std::size_t before = backend_.requests().size();
    ExpectProject(Run({{"X-Auth-Token", "tok"}}), "p2");
    ExpectProject(Run({{"X-Auth-Token", "tok"}}), "p2");
    EXPECT_EQ(backend_.requests().size() - before, 2u);
  }
}

// The delay keeps the leader's validation open while the other two arrive. The waiter shares its
// cache key and takes over its result, all projects, although it did not ask for them. The third
// request has another cookie and hence another key, so it makes the second exchange and gets p2.
TEST_F(AuthenticateTest, ConcurrentRequestsCollapsePerCacheKey) {
  Answer({.body = kSession, .delay = 50ms});
  auto leader = Start({{"X-Auth-Token", "tok"}}, "true");
  auto waiter = Start({{"X-Auth-Token", "tok"}});  // its own parameter is never read
  auto other = Start({{"X-Auth-Token", "tok"}, {"Cookie", "session=s"}});
  ExpectProject(Await(leader), "");
  ExpectProject(Await(waiter), "");
  ExpectProject(Await(other), "p2");
  EXPECT_EQ(backend_.requests().size(), 2u);
}

// The leader's client goes away before the answer's header, or while its body arrives: the
// leader and its waiters get 500 either way, never the refusal a cut body would decode to.
TEST_F(AuthenticateTest, LeaderCancelledGivesAll500) {
  const Reply cases[] = {
      {.body = kSession, .delay = 5s},
      {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"project_"},
  };
  for (const Reply& reply : cases) {
    SCOPED_TRACE(reply.raw ? "after the header" : "before the header");
    cfg_.CacheItemTTL = 0;
    Rebuild();
    Answer(reply);
    const std::size_t before = backend_.requests().size();
    asio::cancellation_signal gone;
    auto leader = Start({{"X-Auth-Token", "tok"}}, "", gone.slot());
    auto waiter = Start({{"X-Auth-Token", "tok"}});
    Turn([&] { return backend_.requests().size() > before; });
    if (reply.raw) {  // the header has arrived once the stand-in wrote it
      auto written = std::chrono::steady_clock::now() + 100ms;
      Turn([&] { return std::chrono::steady_clock::now() > written; });
    }
    asio::post(ctx_, [&] { gone.emit(asio::cancellation_type::terminal); });
    authResult l = Await(leader);
    authResult w = Await(waiter);
    ExpectError(l, 500);
    ExpectError(w, 500);
    EXPECT_NE(l.err->e->message.find("context canceled"), std::string::npos);
    EXPECT_EQ(backend_.requests().size() - before, 1u);
    auto records = log_.Take();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().rfind("level=error err=", 0), 0u) << records.back();
  }
}

// Neither role is called "admin", but the project is, in the domain "default". The test below
// expects all projects for this token when the parameter is "true", unlike the member session in
// AllProjects.
constexpr const char* kAdminToken =
    R"({"token":{"project":{"id":"p1","name":"admin","domain":{"id":"default"}},)"
    R"("roles":[{"name":"member"},{"name":"viewer"}]}})";

TEST_F(KeystoneTest, LongTokensAreValidatedByKeystone) {
  const std::string token(101, 'k');
  Answer({.body = kAdminToken});
  ExpectProject(Run({{"X-Auth-Token", token}}), "p1");
  // The added character makes it another token, which the decision cached for the first cannot
  // answer.
  ExpectProject(Run({{"X-Auth-Token", token + "2"}}, "true"), "");
  auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v3/auth/tokens");
  EXPECT_EQ(reqs[0].headers["X-Auth-Token"], token);
  EXPECT_EQ(reqs[0].headers["X-Subject-Token"], token);
  EXPECT_EQ(reqs[0].headers["Cookie"], "session=");
}

TEST_F(KeystoneTest, KeystoneAnswersAreTokenDocuments) {
  Answer({.body = kSession});  // a session document names no project as a token document
  ExpectError(Run({{"X-Auth-Token", std::string(101, 'k')}}), 401);
}

TEST_F(KeystoneTest, UntrustedCertificateIs500) {
  unsetenv("SSL_CERT_FILE");
  // The client has to be made anew after the variable is gone, as the fixture's own was created
  // while it was set.
  Rebuild();
  Answer({.body = kAdminToken});
  authResult r = Run({{"X-Auth-Token", std::string(101, 'k')}});
  ExpectError(r, 500);
  auto records = log_.Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], "level=error err=" + Quoted(r.err->e->message));
  EXPECT_TRUE(backend_.requests().empty());
}

}  // namespace
}  // namespace scopegate
