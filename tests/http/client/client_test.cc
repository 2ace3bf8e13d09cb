// Exchanges of the HTTP client against scripted stand-in servers on loopback.
#include "src/http/client/client.h"

#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "tests/http/client/stand_in.h"
#include "tests/http/client/test_support.h"

namespace scopegate::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using After = ClientStandIn::After;
using Reply = ClientStandIn::Reply;
using Seen = ClientStandIn::Seen;

// The options most tests start from. The 30 s connect limit is far above what loopback needs, so a
// test that is about a limit sets its own.
ClientOptions BackendLike() {
  ClientOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.user_agent = "scopegate-test/1";
  return o;
}

// Connecting and the whole exchange get the same limit, so a connect can't outlast the exchange it
// belongs to. Redirects turn into GET whatever their status, which BackendLike() leaves to the
// status.
ClientOptions IdentityLike(std::chrono::milliseconds overall) {
  ClientOptions o = BackendLike();
  o.connect_timeout = overall;
  o.overall_timeout = overall;
  o.redirects_always_get = true;
  return o;
}

// Compresses in a single deflate call, which works only because the output buffer is sized for the
// worst case beforehand. Adding 16 to the window bits makes zlib write a gzip header and trailer
// instead of its own format.
std::string Gzip(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The buffer was sized by an upper bound; total_out is what deflate really wrote. Without the
  // cut the member would be followed by zero bytes.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Field(const bhttp::fields& f, std::string_view name) {
  auto it = f.find(name);
  return it == f.end() ? "<none>" : std::string(it->value());
}

// The whole body of an answer, in memory or in its temporary file.
std::string WholeBody(const ClientResponse& r) {
  if (!r.body_file) return r.body;
  std::string out(r.body_file.size(), '\0');
  auto n = r.body_file.ReadAt(0, out.data(), out.size());
  // A short read shortens the result and a failed one empties it, so either shows up as a mismatch
  // in the caller's comparison.
  out.resize(n.ok() ? *n : 0);
  return out;
}

// Bodies kept in memory, and bodies beyond 1 KiB spilled to a temporary file.
constexpr std::size_t kSpillSettings[] = {0, 1024};

Reply Ok(std::string_view body = "ok") { return Reply{ClientStandIn::Answer(200, body)}; }

class ClientTest : public ::testing::Test {
 protected:
  // Exchanges of one test run on the same io_context and therefore meet the same connection pool,
  // which the tests of reuse count on. A `cancel_when` that turns true cancels the exchange.
  Result<ClientResponse> Run(Client& c, ClientRequest r,
                             std::function<bool()> cancel_when = nullptr) {
    return RunExchange(io_, c, std::move(r), std::move(cancel_when));
  }

  asio::io_context io_;
};

// ---------------------------------------------------------------------------------------
// Requests and answers

TEST_F(ClientTest, GetCarriesHostAgentGzipAndCallerFields) {
  ClientStandIn server([](const Seen&) {
    return Reply{ClientStandIn::Answer(200, "hello", "X-Test: 1\r\n")};
  });
  auto client = Client::New(BackendLike());
  ClientRequest req = Get(server.url("/api/v1/query?query=up&x=a+b"));
  req.headers.set("X-Auth-Token", "secret");
  auto r = Run(*client, std::move(req));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "hello");
  EXPECT_FALSE(r->body_failure);

  // The server's record shows what really went over the wire: the caller's field beside those the
  // client adds, the query unchanged, and neither of the two fields that would announce a body.
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v1/query?query=up&x=a+b");
  EXPECT_EQ(Field(seen[0].headers, "Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(Field(seen[0].headers, "User-Agent"), "scopegate-test/1");
  EXPECT_EQ(Field(seen[0].headers, "Accept-Encoding"), "gzip");
  EXPECT_EQ(Field(seen[0].headers, "X-Auth-Token"), "secret");
  EXPECT_EQ(Field(seen[0].headers, "Content-Length"), "<none>");
  EXPECT_EQ(Field(seen[0].headers, "Transfer-Encoding"), "<none>");
}

TEST_F(ClientTest, PostHasZeroLengthAndNoContentType) {
  ClientStandIn server([](const Seen&) { return Ok(); });
  auto client = Client::New(BackendLike());
  auto r = Run(*client, Post(server.url("/api/v1/query_range?query=up")));
  ASSERT_TRUE(r.ok()) << r.error();
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // A POST without a body still states its length as 0, where a GET states none; no Content-Type
  // is made up for the missing body.
  EXPECT_EQ(Field(seen[0].headers, "Content-Length"), "0");
  EXPECT_EQ(Field(seen[0].headers, "Content-Type"), "<none>");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(ClientTest, ReadsChunkedAndCloseDelimitedBodies) {
  // Two chunks of 5 and 6 bytes and the closing zero chunk: the body is the 11 bytes "hello
  // world", with the chunk framing removed.
  ClientStandIn chunked([](const Seen&) {
    return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"};
  });
  // With neither a length nor chunks, the server's close is the regular end of the body, so it
  // must not be reported as a body cut short.
  ClientStandIn until_close([](const Seen&) {
    return Reply{"HTTP/1.1 200 OK\r\n\r\nto the end", After::kClose};
  });
  auto client = Client::New(BackendLike());
  auto a = Run(*client, Get(chunked.url("/")));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->body, "hello world");
  auto b = Run(*client, Get(until_close.url("/")));
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->body, "to the end");
  EXPECT_FALSE(b->body_failure);
}

TEST_F(ClientTest, RefusesFieldValuesThatWouldSplitTheRequest) {
  ClientStandIn server([](const Seen&) { return Ok(); });
  auto client = Client::New(BackendLike());
  ClientRequest req = Get(server.url("/x"));
  // Written as it stands, this value would end its own line and start a second field, X-Admin.
  req.headers.set("X-Auth-Token", "a\r\nX-Admin: 1");
  auto r = Run(*client, std::move(req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Get \"" + server.url("/x") +
                           "\": net/http: invalid header field value for \"X-Auth-Token\"");
  // The check comes before anything is sent: the server has seen no request at all, not merely a
  // shortened one.
  EXPECT_TRUE(server.seen().empty());
}

// ---------------------------------------------------------------------------------------
// Connection reuse

// Runs `n` exchanges at once on the fixture's io_context.
std::vector<Result<ClientResponse>> RunConcurrently(asio::io_context& io, Client& client,
                                                    const std::string& url, int n) {
  // Each exchange fills the slot of its own index, so the results come back in starting order
  // however the exchanges finish. The optional lets a slot exist before it has a result.
  std::vector<std::optional<Result<ClientResponse>>> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The lambda itself is handed over, not the awaitable it returns, so co_spawn keeps its
    // captures alive while the coroutine runs. The references stay valid because run() below
    // returns only once the exchanges are done; `i` is copied since the loop changes it.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await client.Exchange(Get(url));
          out[static_cast<std::size_t>(i)].emplace(std::move(r));
        },
        asio::detached);
  }
  // An io_context that has run out of work stays stopped, and run() would return at once; the
  // restart lets a test call this round after round.
  io.restart();
  io.run();
  std::vector<Result<ClientResponse>> results;
  for (auto& r : out) results.push_back(std::move(*r));
  return results;
}

// Rounds of concurrent exchanges, and the connections the server has accepted after each.
TEST_F(ClientTest, PoolKeepsWhatRecentConcurrencyNeeded) {
  struct Round {
    int exchanges;  // at once
    int accepts;    // in all, afterwards
  };
  struct Case {
    const char* name;
    std::size_t max_idle;
    std::chrono::milliseconds idle_timeout;
    After after;  // what the server does after each answer
    std::vector<Round> rounds;
  };
  using std::chrono::milliseconds;
  // The accepts are running totals. In the first case a round of 1 does not shrink the pool: the 8
  // connections still carry the last 8 exchanges. With a bound of 2, a round of 3 leaves 2 behind,
  // which serve the single exchanges, and the last round of 3 needs one more, 3 + 1 = 4. With an
  // idle limit of 0 nothing is reused: 3, 3 + 1 = 4, 4 + 2 = 6. A server that closes after each
  // answer gives 3, 6 and 7 in the same way.
  const Case cases[] = {
      {"a burst's connections carry the later ones", 256, milliseconds(90'000), After::kKeep,
       {{8, 8}, {8, 8}, {1, 8}, {5, 8}, {8, 8}}},
      {"idle connections beyond the bound are closed", 2, milliseconds(90'000), After::kKeep,
       {{3, 3}, {1, 3}, {1, 3}, {1, 3}, {3, 4}}},
      {"connections idle too long are closed", 256, milliseconds(0), After::kKeep,
       {{3, 3}, {1, 4}, {2, 6}}},
      {"connections the server closed are replaced", 256, milliseconds(90'000), After::kClose,
       {{3, 3}, {3, 6}, {1, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientStandIn server([&](const Seen&) { return Reply{ClientStandIn::Answer(200, "ok"), c.after}; });
    ClientOptions options = BackendLike();
    options.max_idle_per_host = c.max_idle;
    options.idle_timeout = c.idle_timeout;
    // A new client and server for each case start with an empty pool and a count of 0; connections
    // left from the case before would spoil the totals.
    auto client = Client::New(options);
    for (const Round& round : c.rounds) {
      for (auto& r : RunConcurrently(io_, *client, server.url("/"), round.exchanges)) {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->body, "ok");
      }
      EXPECT_EQ(server.accepts(), round.accepts) << "after " << round.exchanges << " at once";
    }
  }
}

TEST_F(ClientTest, NamesResolveForCallersWithoutCancellation) {
  ClientStandIn server([](const Seen&) { return Ok("by name"); });
  auto client = Client::New(BackendLike());
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
  auto results = RunConcurrently(io_, *client, url, 1);  // spawned with no cancellation slot
  ASSERT_TRUE(results[0].ok()) << results[0].error();
  EXPECT_EQ(results[0]->body, "by name");
}

TEST_F(ClientTest, AnswersThatEndTheConnectionAreNotReused) {
  struct Case {
    const char* name;
    std::string answer;
  };
  // Both bodies are complete and of known length, so nothing but the connection rules forbids
  // reuse: the first answer says so in a field, the second by its version, as HTTP/1.0 closes
  // unless keep-alive is agreed.
  const Case cases[] = {
      {"Connection: close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientStandIn server([&](const Seen&) { return Reply{c.answer}; });
    auto client = Client::New(BackendLike());
    ASSERT_TRUE(Run(*client, Get(server.url("/"))).ok());
    ASSERT_TRUE(Run(*client, Get(server.url("/"))).ok());
    EXPECT_EQ(server.accepts(), 2);
  }
}

TEST_F(ClientTest, EachIoContextHasItsOwnPool) {
  ClientStandIn server([](const Seen&) { return Ok(); });
  auto client = Client::New(BackendLike());
  std::atomic<int> failures{0};
  auto worker = [&] {
    // The pool belongs to this io_context, so it is made once outside the loop; one made per
    // request would open a connection each time.
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
      if (!RunExchange(io, *client, Get(server.url("/"))).ok()) ++failures;
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // Two threads send three requests each. One connection per thread means that each reused its own
  // and neither took the other's, whose socket is tied to a different io_context.
  EXPECT_EQ(server.accepts(), 2);
}

// A GET goes out on the latest pooled connection unprobed and again on a new one when that
// turns out closed; a POST, which may not be sent twice, only on one that shows no close.
TEST_F(ClientTest, ServerClosingAnIdleConnectionCostsNoRequest) {
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    ClientStandIn server([](const Seen&) { return Reply{ClientStandIn::Answer(200, "ok"), After::kClose}; });
    auto client = Client::New(BackendLike());
    for (int i = 0; i < 3; ++i) {
      // The server's close has reached the kept connection before it is taken (on loopback
      // a close is in the peer's socket when it returns): the case of a close while idle,
      // not of one that races the request.
      for (int wait = 0; server.closes() < i && wait < 10000; ++wait) {
        // The first round has no earlier connection and skips the wait. Later rounds give up after
        // 10000 turns, so a close that never comes ends in failed expectations instead of a hang.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      auto r = Run(*client, post ? Post(server.url("/")) : Get(server.url("/")));
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->body, "ok");
    }
    // Three connections for three requests: each round found the kept one closed and opened
    // another. Exactly three requests seen also rules out that one of them was delivered twice.
    EXPECT_EQ(server.accepts(), 3);
    EXPECT_EQ(server.seen().size(), 3u);
  }
}

// The second request on the first connection meets a server that closes without answering,
// as one does when its idle timer fires just as the request arrives.
Reply DropSecondRequest(const Seen& s, std::string partial = "") {
  // Both counts start at 0, so this matches the second request on the first connection only. A
  // retry arrives on connection 1 and gets a normal answer. A non-empty `partial` is sent before
  // the close.
  if (s.connection == 0 && s.nth_on_connection == 1) return Reply{std::move(partial), After::kClose};
  return Ok();
}

TEST_F(ClientTest, DeadPooledConnectionIsRetriedOnceForGetAndRepeatable) {
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "repeatable POST" : "GET");
    auto make = [&](const std::string& url) {
      ClientRequest r = post ? Post(url) : Get(url);
      // The flag is the caller's word that a second send does no harm. A GET is retried without
      // it; a POST needs it.
      r.repeatable = post;
      return r;
    };
    ClientStandIn server([](const Seen& s) { return DropSecondRequest(s); });
    auto client = Client::New(BackendLike());
    ASSERT_TRUE(Run(*client, make(server.url("/a"))).ok());
    auto r = Run(*client, make(server.url("/b")));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(server.accepts(), 2);
    auto seen = server.seen();
    // The three are /a, then /b on connection 0, which is dropped, then /b again on connection 1.
    // The caller gets the last answer and learns nothing of the failed attempt.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].target, "/b");
    EXPECT_EQ(seen[2].connection, 1);
  }
}

TEST_F(ClientTest, NoSecondSendOnceTheServerMayHaveActed) {
  struct Case {
    const char* name;
    bool post;
    std::string partial;  // bytes of an answer written before closing
    std::string failure;
  };
  // The POST was read in full and may have taken effect, and nothing marks it as repeatable. The
  // GET could be repeated, but an answer to it has already begun. The wording tells them apart: a
  // plain "EOF" when no byte of an answer came, "unexpected EOF" when it broke off inside one.
  const Case cases[] = {
      {"POST read by the server", true, "", "EOF"},
      {"GET with part of an answer", false, "HTTP/1.1 200 OK\r\nContent-Le", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientStandIn server([&](const Seen& s) { return DropSecondRequest(s, c.partial); });
    auto client = Client::New(BackendLike());
    auto make = [&](const std::string& url) { return c.post ? Post(url) : Get(url); };
    ASSERT_TRUE(Run(*client, make(server.url("/a"))).ok());
    auto r = Run(*client, make(server.url("/b")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string(c.post ? "Post" : "Get") + " \"" + server.url("/b") +
                             "\": " + c.failure);
    EXPECT_EQ(server.seen().size(), 2u);
    // One connection in all shows that the client did not even open a second one for a retry.
    EXPECT_EQ(server.accepts(), 1);
  }
}

// ---------------------------------------------------------------------------------------
// gzip

TEST_F(ClientTest, GzipAnswersAreDecoded) {
  // The decoded text has 5000 + 20 = 5020 bytes, above the 1024 byte spill setting, while the run
  // of equal letters compresses to far less. A spill decided by the coded size would therefore
  // fail the check below.
  const std::string plain = std::string(5000, 'a') + "{\"status\":\"success\"}";
  struct Case {
    const char* name;
    std::string coded;
    std::string body;
    bool fails;
  };
  // Members placed one after another decode to their joined contents, as the gzip format allows.
  // An empty body counts as empty rather than as broken gzip. The last case stops after 20 bytes,
  // past the start of the member but before its end.
  const Case cases[] = {
      {"one member", Gzip(plain), plain, false},
      {"two members", Gzip("ab") + Gzip("cd"), "abcd", false},
      {"empty", "", "", false},
      {"not gzip", "plain text", "", true},
      {"cut short", Gzip(plain).substr(0, 20), "", true},
  };
  for (std::size_t spill : kSpillSettings) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", spill above " + std::to_string(spill));
      ClientStandIn server([&](const Seen&) {
        return Reply{ClientStandIn::Answer(200, c.coded, "Content-Encoding: gzip\r\n")};
      });
      ClientOptions options = BackendLike();
      options.spill_body_bytes = spill;
      auto client = Client::New(options);
      auto r = Run(*client, Get(server.url("/")));
      // A decoding fault leaves the exchange itself successful, since the status and fields have
      // already arrived; it is reported in body_failure.
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->body_failure.has_value(), c.fails) << r->body_failure.value_or("");
      // What a failed decoding leaves in the body is not compared; only that it failed is.
      if (!c.fails) {
        EXPECT_EQ(WholeBody(*r), c.body);
      }
      // A setting of 0 turns spilling off. At 1024 the 5020 byte text goes to a file, while "abcd"
      // and the failing cases, whose expected body is empty, stay in memory.
      EXPECT_EQ(static_cast<bool>(r->body_file), spill != 0 && c.body.size() > spill);
    }
  }
}

TEST_F(ClientTest, CallersOwnAcceptEncodingLeavesTheBodyAlone) {
  const std::string coded = Gzip("data");
  ClientStandIn server([&](const Seen&) {
    return Reply{ClientStandIn::Answer(200, coded, "Content-Encoding: gzip\r\n")};
  });
  auto client = Client::New(BackendLike());
  ClientRequest req = Get(server.url("/"));
  // The client decodes only what it asked for by itself. Here the value equals the one it would
  // have sent, so the test shows that who set the field decides, not what the field says.
  req.headers.set(bhttp::field::accept_encoding, "gzip");
  auto r = Run(*client, std::move(req));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, coded);
}

// ---------------------------------------------------------------------------------------
// Redirects

Reply Redirect(int status, const std::string& location) {
  // The redirect has a body of its own, so a client that stopped there would return "moved" and
  // fail the tests that expect the final answer's body.
  return Reply{ClientStandIn::Answer(status, "moved", "Location: " + location + "\r\n")};
}

TEST_F(ClientTest, RedirectsKeepOrChangeTheMethod) {
  struct Case {
    int status;
    bool always_get;
    const char* method;  // of the redirected request
  };
  // A POST becomes a GET on 301, 302 and 303 and stays a POST on 307 and 308. The last two rows
  // show that redirects_always_get overrides even those.
  const Case cases[] = {
      {301, false, "GET"}, {302, false, "GET"}, {303, false, "GET"},
      {307, false, "POST"}, {308, false, "POST"}, {307, true, "GET"}, {308, true, "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.always_get ? " always GET" : ""));
    ClientStandIn server([&](const Seen& s) {
      return s.target == "/start" ? Redirect(c.status, "/next?x=1") : Ok("arrived");
    });
    ClientOptions o = BackendLike();
    o.redirects_always_get = c.always_get;
    auto client = Client::New(o);
    auto r = Run(*client, Post(server.url("/start")));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "arrived");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/next?x=1");
    EXPECT_EQ(seen[1].method, c.method);
    // The length must follow the new method: a redirected POST again states 0, and one that became
    // a GET must not keep the field.
    EXPECT_EQ(Field(seen[1].headers, "Content-Length"),
              std::string(c.method) == "POST" ? "0" : "<none>");
    EXPECT_EQ(server.accepts(), 1) << "the redirect's connection is reused";
  }
}

// Each redirect is resolved against the URL of the one before it.
TEST_F(ClientTest, RedirectsResolveAgainstTheLastUrl) {
  // From /start the client goes to /dir/a?q=1. There "b" replaces the last path segment and drops
  // the query, giving /dir/b. Then "?x=2#c" keeps that path and replaces the query; the fragment
  // is not sent, so the server sees /dir/b?x=2. Resolved against the first URL, "b" would have led
  // to /b.
  ClientStandIn server([](const Seen& s) {
    if (s.target == "/start") return Redirect(302, "/dir/a?q=1");
    if (s.target == "/dir/a?q=1") return Redirect(302, "b");
    if (s.target == "/dir/b") return Redirect(302, "?x=2#c");
    // Echoing the target makes the body of the answer show which URL was reached last.
    return Ok(s.target);
  });
  auto client = Client::New(BackendLike());
  auto r = Run(*client, Get(server.url("/start")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "/dir/b?x=2");
}

// At most ten requests in all: nine redirects arrive, a tenth is the failure.
TEST_F(ClientTest, RedirectLimitBoundary) {
  struct Case {
    int answered_at;  // the request that gets the answer; those before it redirect
    const char* want;  // the body, or the failure
    std::size_t sent;
  };
  // With the answer at request 10, requests 1 to 9 redirect and the tenth still arrives. With the
  // answer at 11, the tenth request is redirected to /r11, which is named in the failure but never
  // sent, so the server has seen 10 either way. The row with 1000 shows that a longer chain stops
  // at the same place.
  const Case cases[] = {
      {10, "tenth", 10},
      {11, "Get \"/r11\": stopped after 10 redirects", 10},
      {1000, "Get \"/r11\": stopped after 10 redirects", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered_at);
    ClientStandIn server([&c](const Seen& s) {
      int n = std::atoi(s.target.c_str() + 2);  // "/r<n>"
      // Even requests redirect with 302 and odd ones with 307, so the limit has to count both
      // kinds together.
      return n < c.answered_at ? Redirect(n % 2 == 0 ? 302 : 307, "/r" + std::to_string(n + 1))
                               : Ok("tenth");
    });
    auto client = Client::New(BackendLike());
    auto r = Run(*client, Get(server.url("/r1")));
    // One column serves both outcomes: the body on success, the failure text otherwise.
    EXPECT_EQ(r.ok() ? r->body : r.error(), c.want);
    EXPECT_EQ(server.seen().size(), c.sent);
  }
}

TEST_F(ClientTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  ClientStandIn other([](const Seen&) { return Ok("other"); });
  const std::string other_url = other.url("/landing");
  // This URL reaches the same listener as other_url but under another host name. The two cases
  // thus cover a change of port alone and a change of name and port.
  const std::string other_host = "http://localhost:" + std::to_string(other.port()) + "/landing";
  ClientStandIn server([&](const Seen& s) {
    if (s.target == "/same") return Redirect(302, "/landing");
    if (s.target == "/port") return Redirect(302, other_url);
    if (s.target == "/host") return Redirect(302, other_host);
    return Ok("same");
  });
  struct Case {
    const char* path;
    bool kept;
  };
  // Only /same stays on the scheme, host and port the caller addressed, so only there may the
  // credentials go along.
  const Case cases[] = {{"/same", true}, {"/port", false}, {"/host", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto client = Client::New(IdentityLike(std::chrono::seconds(10)));
    ClientRequest req = Get(server.url(c.path));
    req.headers.set("X-Auth-Token", "tok");
    req.headers.set("X-Subject-Token", "tok");
    req.headers.set(bhttp::field::cookie, "session=abc");
    req.headers.set(bhttp::field::authorization, "Basic eDp5");
    req.headers.set("X-Other", "kept");
    auto r = Run(*client, std::move(req));
    ASSERT_TRUE(r.ok()) << r.error();
    // The request to look at is the one after the redirect, and which server received it depends
    // on the case.
    const Seen last = c.kept ? server.seen().back() : other.seen().back();
    EXPECT_EQ(last.target, "/landing");
    for (const char* name : {"X-Auth-Token", "X-Subject-Token", "Cookie", "Authorization"}) {
      EXPECT_EQ(Field(last.headers, name) != "<none>", c.kept) << name;
    }
    // An ordinary field follows in all three cases, so the client drops the credential fields by
    // name and does not simply clear everything.
    EXPECT_EQ(Field(last.headers, "X-Other"), "kept");
  }
}

TEST_F(ClientTest, RedirectWithoutLocationIsTheAnswer) {
  // A redirect status without a Location names nowhere to go, so the client hands the 301 and its
  // body to the caller instead of failing.
  ClientStandIn server([](const Seen&) { return Reply{ClientStandIn::Answer(301, "no where")}; });
  auto client = Client::New(BackendLike());
  auto r = Run(*client, Get(server.url("/")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 301u);
  EXPECT_EQ(r->body, "no where");
}

TEST_F(ClientTest, UnusableLocationFails) {
  struct Case {
    const char* location;
    const char* cause;
  };
  // The first location can't be parsed, as its bracket is never closed. The second is a
  // well-formed URL with a scheme the client does not speak, so it fails at a later step.
  const Case cases[] = {
      {"http://[::1", "failed to parse Location header \"http://[::1\": "},
      {"ftp://127.0.0.1/file", "unsupported protocol scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    ClientStandIn server([&](const Seen&) { return Redirect(302, c.location); });
    auto client = Client::New(BackendLike());
    auto r = Run(*client, Get(server.url("/")));
    ASSERT_FALSE(r.ok());
    // Only a part of the message is looked for, because in the first case the parser's own reason
    // follows it.
    EXPECT_NE(r.error().find(c.cause), std::string::npos) << r.error();
  }
}

// ---------------------------------------------------------------------------------------
// Failures

// The answer's header block against its limits: 10 MiB in all, and one field no longer
// than the parser holds (which must fail the exchange, not escape as an exception from the
// I/O completion).
TEST_F(ClientTest, HeaderBlockLimits) {
  std::string many_fields;  // 10,240,000 bytes of values: under 10 MiB with the names
  for (int i = 0; i < 160; ++i) {
    many_fields += "X-Big-" + std::to_string(i) + ": " + std::string(64000, 'x') + "\r\n";
  }
  struct Case {
    const char* name;
    std::string answer;
    const char* failure;  // after `Get "URL": `; empty when the answer is read
  } cases[] = {
      {"a block under 10 MiB", ClientStandIn::Answer(200, "ok", many_fields), ""},
      {"a block over 10 MiB",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(10 * 1024 * 1024, 'x') +
           "\r\nContent-Length: 2\r\n\r\nok",
       "net/http: server response headers exceeded 10485760 bytes; aborted"},
      {"one overlong field", ClientStandIn::Answer(200, "ok", "X-Long: " + std::string(70000, 'x') + "\r\n"),
       "net/http: server response header field longer than 65533 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientStandIn server([&](const Seen&) { return Reply{c.answer}; });
    auto client = Client::New(BackendLike());
    auto r = Run(*client, Get(server.url("/")));
    if (*c.failure == '\0') {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->body, "ok");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "Get \"" + server.url("/") + "\": " + c.failure);
    }
  }
}

TEST_F(ClientTest, RefusedConnectionNamesMethodUrlAndAddress) {
  unsigned short port;
  {
    // Binding to port 0 finds a free port. The acceptor is closed at the end of the block, so
    // nothing listens there when the client connects and the kernel refuses it.
    asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  auto client = Client::New(BackendLike());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?x=1";
  auto r = Run(*client, Get(url));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                           ": connect: connection refused");
}

// A listener whose accept queue is full drops further connection attempts unanswered.
TEST_F(ClientTest, ConnectLimitEndsAHangingConnect) {
  asio::ip::tcp::acceptor full(io_);
  full.open(asio::ip::tcp::v4());
  full.bind({asio::ip::make_address("127.0.0.1"), 0});
  // A backlog of 0 leaves room for hardly any waiting connection, and nothing here ever accepts,
  // so three attempts are enough to fill the queue.
  full.listen(0);
  // The sockets live until the test ends; closing them earlier could make room in the queue and
  // let the client's connect through.
  std::vector<asio::ip::tcp::socket> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.emplace_back(io_);
    fillers.back().open(asio::ip::tcp::v4());
    // In non-blocking mode the connect call returns at once, whether or not the listener answers.
    fillers.back().non_blocking(true);
    // Asio's own connect would wait for the answer that never comes.
    (void)::connect(fillers.back().native_handle(), full.local_endpoint().data(),
                    full.local_endpoint().size());
  }
  ClientOptions o = BackendLike();
  // Far below the 30 s of BackendLike(), so the test ends quickly. The failure reads as an i/o
  // timeout of the dial, not as a deadline of the whole exchange.
  o.connect_timeout = std::chrono::milliseconds(300);
  auto client = Client::New(o);
  const std::string port = std::to_string(full.local_endpoint().port());
  auto r = Run(*client, Get("http://127.0.0.1:" + port + "/"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Get \"http://127.0.0.1:" + port + "/\": dial tcp 127.0.0.1:" + port +
                           ": i/o timeout");
}

TEST_F(ClientTest, BodyCutShortKeepsWhatArrived) {
  struct Case {
    const char* name;
    After after;
  };
  const Case cases[] = {{"closed", After::kClose}, {"reset", After::kReset}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientStandIn server([&](const Seen&) {
      // 10 of the 100 announced bytes arrive. The header is complete, so the exchange succeeds,
      // and the caller gets those 10 bytes together with the failure.
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", c.after};
    });
    auto client = Client::New(BackendLike());
    auto r = Run(*client, Get(server.url("/")));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->body_failure);
    EXPECT_EQ(r->body, "0123456789");
    // Only the orderly close has a fixed wording; for the reset it is enough that some failure is
    // reported.
    if (c.after == After::kClose) {
      EXPECT_EQ(*r->body_failure, "unexpected EOF");
    }
  }
}

// An answer beyond the body limit, as it arrives (an endless chunked stream) or once
// decoded (a gzip bomb), ends with a body failure and no more than the limit held.
TEST_F(ClientTest, BodyBeyondTheLimitEndsTheAnswer) {
  const std::size_t limit = 1 << 20;
  std::string endless = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(64 * 1024, 'x');
  // 10000 in hexadecimal is 65536, the size of `chunk`. The 64 chunks add up to 4 MiB, four times
  // the limit, and no zero chunk ends them.
  for (int i = 0; i < 64; ++i) endless += "10000\r\n" + chunk + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t body_size;
  };
  // Whole chunks are kept as long as they fit: 1048576 is a multiple of 65536, so the expected
  // size is 16 chunks, the full limit. The gzip answer is small on the wire and is cut at the
  // limit while it is decoded from 64 MiB. The last one announces 4194304 bytes, too many from the
  // start; its 0 means that the exact size is not checked.
  const Case cases[] = {
      {"endless", endless, limit - limit % chunk.size()},
      {"gzip bomb", ClientStandIn::Answer(200, Gzip(std::string(64 << 20, '\0')),
                                          "Content-Encoding: gzip\r\n"), limit},
      {"declared too long", "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n" + chunk, 0},
  };
  for (std::size_t spill : kSpillSettings) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", spill above " + std::to_string(spill));
      // The server keeps the connection open after its bytes, so the client has to end the answer
      // by itself and can't be helped out by a close.
      ClientStandIn server([&](const Seen&) { return Reply{c.bytes, After::kHang}; });
      ClientOptions options = BackendLike();
      options.max_body_bytes = limit;
      options.spill_body_bytes = spill;
      auto client = Client::New(options);
      auto r = Run(*client, Get(server.url("/")));
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->body_failure.value_or(""), "net/http: answer body larger than 1048576 bytes");
      // Measured through WholeBody, so the limit is checked for bodies in memory and for those in
      // a file alike.
      const std::size_t size = WholeBody(*r).size();
      EXPECT_LE(size, limit);
      if (c.body_size != 0) {
        EXPECT_EQ(size, c.body_size);
      }
    }
  }
}

// A chunk-size line or a trailer block that does not end (here: far longer than the header
// limit, then nothing) fails the body once it outgrows a header block, instead of waiting
// while the connection's buffer grows.
TEST_F(ClientTest, EndlessChunkLineOrTrailerEndsTheAnswer) {
  // A complete first chunk comes ahead of each endless part, so the test can also check that data
  // received before the failure is kept.
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n";
  const std::string endless(1 << 20, 'x');
  const std::pair<const char*, std::string> cases[] = {
      {"chunk extension", head + "1;" + endless},
      {"trailer field", head + "0\r\nX-Trailer: " + endless},
      {"trailer fields", head + "0\r\n" + [] {
         // Each of these trailer fields is short and ends properly; only their sum, 1 MiB, is too
         // much. A check of single lines would let them pass.
         std::string many;
         for (int i = 0; many.size() < (1 << 20); ++i) many += "X-" + std::to_string(i) + ": v\r\n";
         return many;
       }()},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // The init-capture gives the lambda a reference of its own, because C++17 does not let a
    // lambda capture a structured binding by name.
    ClientStandIn server([&bytes = bytes](const Seen&) { return Reply{bytes, After::kHang}; });
    ClientOptions options = BackendLike();
    // The endless parts are 1 MiB long, 16 times this limit, so the client meets the limit well
    // before the bytes run out.
    options.max_header_bytes = 64 * 1024;
    auto client = Client::New(options);
    auto r = Run(*client, Get(server.url("/")));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body_failure.value_or(""), "header line too long");
    EXPECT_EQ(WholeBody(*r), "ok");
  }
}

// ---------------------------------------------------------------------------------------
// Cancellation and time limits

TEST_F(ClientTest, CancellationBeforeTheHeaderFailsTheExchange) {
  ClientStandIn server([](const Seen& s) {
    // Only the first connection is left without an answer; a later one is served, which shows that
    // the client works on after the cancellation.
    return s.connection == 0 ? Reply{"", After::kHang} : Ok("fresh");
  });
  auto client = Client::New(BackendLike());
  const std::string url = server.url("/api/v1/query?query=up");
  // The cancellation waits until the server has seen the request, so it strikes between sending
  // and the answer's header, not during the connect.
  auto r = Run(*client, Get(url), [&] { return !server.seen().empty(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Get \"" + url + "\": context canceled");
  auto next = Run(*client, Get(url));
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->body, "fresh");
  EXPECT_EQ(server.accepts(), 2) << "the cancelled connection is not reused";
}

TEST_F(ClientTest, CancellationAfterTheHeaderStopsTheBody) {
  ClientStandIn server([](const Seen& s) {
    if (s.connection > 0) return Ok("fresh");
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", After::kHang};
  });
  auto client = Client::New(BackendLike());
  // The poll runs on the client's thread: a few turns after the answer's first bytes were
  // written, the client has read its header.
  int turns_since_written = 0;
  auto r = Run(*client, Get(server.url("/")), [&] {
    if (server.replies_written() > 0) ++turns_since_written;
    return turns_since_written > 4;
  });
  // With the header already read, a cancellation no longer fails the exchange: the status stands,
  // "part" is kept and the reason goes to body_failure.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "part");
  EXPECT_EQ(r->body_failure, "context canceled");
  ASSERT_TRUE(Run(*client, Get(server.url("/"))).ok());
  // The first connection still owes 96 of its 100 body bytes, so it can't carry another request
  // and the second exchange opens its own.
  EXPECT_EQ(server.accepts(), 2);
}

TEST_F(ClientTest, CancelledCallerStillThrowsAfterwardsAsItChose) {
  ClientStandIn server([](const Seen&) { return Reply{"", After::kHang}; });
  auto client = Client::New(BackendLike());
  asio::cancellation_signal signal;
  bool returned = false;
  bool threw_after = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // The cancellation comes back as a failed Result; an exception here would leave the
        // coroutine before `returned` is set.
        auto r = co_await client->Exchange(Get(server.url("/")));
        returned = !r.ok();
        try {
          // The coroutine remains cancelled after the exchange, and by Asio's default its next
          // co_await throws. If the client had cleared that state or switched the throwing off for
          // its caller, this would pass without an exception.
          co_await asio::post(io_, asio::use_awaitable);
        } catch (const boost::system::system_error&) {
          threw_after = true;
        }
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // 100 ms leave time for the request to reach the silent server, so the signal meets an exchange
  // that is waiting for its answer.
  asio::steady_timer t(io_, std::chrono::milliseconds(100));
  t.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  io_.run();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(threw_after);
}

TEST_F(ClientTest, OverallLimitCoversTheWholeExchange) {
  ClientStandIn silent([](const Seen&) { return Reply{"", After::kHang}; });
  ClientStandIn slow_body([](const Seen&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nbegin", After::kHang};
  });
  ClientStandIn redirect_to_silent([&](const Seen&) { return Redirect(302, silent.url("/x")); });
  // One limit of 200 ms for three stages: waiting for a header, reading a body, and waiting after
  // a redirect.
  auto client = Client::New(IdentityLike(std::chrono::milliseconds(200)));

  auto a = Run(*client, Get(silent.url("/v3/auth/tokens")));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "Get \"" + silent.url("/v3/auth/tokens") + "\": context deadline exceeded");

  auto b = Run(*client, Get(slow_body.url("/")));
  // The header came in time, so the deadline only ends the body, as a cancellation would.
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->body, "begin");
  EXPECT_EQ(b->body_failure, "context deadline exceeded");

  auto c = Run(*client, Get(redirect_to_silent.url("/")));
  ASSERT_FALSE(c.ok());
  // The failure names the URL the exchange had reached, on the silent server, and not the one the
  // caller asked for.
  EXPECT_EQ(c.error(), "Get \"" + silent.url("/x") + "\": context deadline exceeded");
}

// The answer timeout limits the wait for each answer's header, on a reused connection and
// on a new one alike; the connection it cut is not used again.
TEST_F(ClientTest, AnswerTimeoutEndsAWaitForTheHeader) {
  ClientStandIn server([](const Seen& s) {
    if (s.target == "/silent") return Reply{"", After::kHang};
    return Reply{ClientStandIn::Answer(200, "ok")};
  });
  ClientOptions o = BackendLike();
  o.answer_timeout = std::chrono::milliseconds(200);
  auto client = Client::New(o);
  ASSERT_TRUE(Run(*client, Get(server.url("/ok"))).ok());  // leaves a pooled connection
  for (int i = 0; i < 2; ++i) {
    auto r = Run(*client, Get(server.url("/silent")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "Get \"" + server.url("/silent") + "\": net/http: timeout awaiting response headers");
  }
  EXPECT_EQ(server.seen().size(), 3u);  // a timed-out request is not sent again
  auto after = Run(*client, Get(server.url("/ok")));
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->body, "ok");
}

// ---------------------------------------------------------------------------------------
// Proxy

class ScopedEnv {
 public:
  // Sets an environment variable for the life of the object. The old value is copied before
  // setenv, which may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again, not left behind as an empty one.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// The request line's target is written straight from the URL; what the URL lacks before it
// (a path's first slash) is written ahead of it.
TEST_F(ClientTest, RequestTargetIsTheUrlsOwn) {
  ClientStandIn server([](const Seen&) { return Ok("ok"); });
  auto client = Client::New(BackendLike());
  const std::string long_query = "/api/v1/query?query=" + std::string(6000, 'x');
  // The first two rows lack the path's slash and get one. The third must go out with its escapes
  // as written, neither decoded nor encoded again. The last is a target of over 6000 bytes.
  const struct {
    std::string path_and_query, target;
  } cases[] = {
      {"", "/"},
      {"?query=up", "/?query=up"},
      {"/a%20b?x=%2F", "/a%20b?x=%2F"},
      {long_query, long_query},
  };
  for (const auto& c : cases) {
    auto r = Run(*client, Get(server.url(c.path_and_query)));
    ASSERT_TRUE(r.ok()) << c.path_and_query << ": " << r.error();
    EXPECT_EQ(server.seen().back().target, c.target) << c.path_and_query;
  }
}

// A query given apart from the URL, read in pieces of a few bytes.
class QueryInPieces final : public QueryText {
 public:
  explicit QueryInPieces(std::string text) : text_(std::move(text)) {}
  // Each reader starts again at the first byte, so a retry or a redirect can send the query once
  // more. It only views `text_`, so the query object has to outlive its readers.
  std::unique_ptr<Reader> NewReader() const override { return std::make_unique<PieceReader>(text_); }

 private:
  class PieceReader final : public Reader {
   public:
    explicit PieceReader(std::string_view text) : rest_(text) {}
    std::size_t Read(char* out, std::size_t size) override {
      // Returns at most 5 bytes however much room the caller offers, and 0 once the text is used
      // up. "query=aaaa" is read as 5, 5 and then 0 bytes, so a caller that took the first short
      // read for the end would lose the rest.
      const std::size_t n = std::min({size, rest_.size(), std::size_t{5}});
      rest_.copy(out, n);
      rest_.remove_prefix(n);
      return n;
    }

   private:
    std::string_view rest_;
  };

  std::string text_;
};

// A query given apart, read in pieces or held whole, goes out as the URL's own would: after
// a retry on a fresh connection and after a redirect that keeps it, too; a failure shows it
// in the URL.
TEST_F(ClientTest, QueryGivenApartIsSentAsTheUrlsOwn) {
  using Make = std::function<std::shared_ptr<const QueryText>(std::string)>;
  const Make kinds[] = {
      [](std::string q) { return std::make_shared<QueryInPieces>(std::move(q)); },
      [](std::string q) { return std::make_shared<HeldQueryText>(std::move(q)); },
  };
  for (const Make& make : kinds) {
    // 6 + 5000 + 7 = 5013 bytes, so the reader in pieces is called more than a thousand times for
    // one request.
    const std::string query = "query=" + std::string(5000, 'a') + "&time=1";
    struct Case {
      const char* name;
      std::function<Reply(const Seen&)> reply;
      std::size_t requests;  // seen by the server, the last one carrying the query
    };
    // The second case counts /warm, the query dropped on the first connection and its repeat on a
    // new one. In the third, "#here" changes only the fragment, so the redirect leads to the same
    // URL and the query has to be sent again.
    const Case cases[] = {
        {"once", [](const Seen&) { return Ok(); }, 1},
        {"again on a fresh connection", [](const Seen& s) { return DropSecondRequest(s); }, 3},
        {"after a redirect to the same URL",
         [](const Seen& s) { return s.nth_on_connection == 0 ? Redirect(307, "#here") : Ok(); }, 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ClientStandIn server(c.reply);
      auto client = Client::New(BackendLike());
      // DropSecondRequest answers the first request on a connection, so one has to be spent before
      // the query meets a dead pooled connection.
      if (c.requests == 3) {
        ASSERT_TRUE(Run(*client, Get(server.url("/warm"))).ok());
      }
      ClientRequest req = Get(server.url("/api/v1/query"));
      req.query = make(query);
      // WholeUrl puts the question mark between the two parts; the query text itself does not
      // contain it. It is called before the request is moved away.
      EXPECT_EQ(WholeUrl(req), server.url("/api/v1/query?" + query));
      auto r = Run(*client, std::move(req));
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->body, "ok");
      auto seen = server.seen();
      ASSERT_EQ(seen.size(), c.requests);
      EXPECT_EQ(seen.back().target, "/api/v1/query?" + query);
    }

    unsigned short port;
    {
      asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
      port = probe.local_endpoint().port();
    }
    ClientRequest req = Get("http://127.0.0.1:" + std::to_string(port) + "/p");
    req.query = make("a=1&b=2");
    auto client = Client::New(BackendLike());
    auto r = Run(*client, std::move(req));
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix check;
    // the system's reason for the failure follows it.
    EXPECT_EQ(r.error().rfind("Get \"http://127.0.0.1:" + std::to_string(port) + "/p?a=1&b=2\": ", 0), 0u)
        << r.error();
  }
}

// A URL taken from its text keeps that text, where it is, through moves and copies; a copy
// stays whole when the URL it was copied from is gone.
TEST(RequestUrlTest, TakesItsTextAndKeepsItInPlace) {
  for (const std::string& query : {std::string("x=1"), "x=" + std::string(100000, 'a')}) {
    std::string text = "http://h:1/p?" + query;
    // Noted before the move and afterwards only compared, never read through.
    const char* bytes = text.data();
    auto taken = RequestUrl::Take(std::move(text));
    ASSERT_TRUE(taken.ok()) << taken.error();
    // A short string may be stored inside the std::string object, and moving it then changes its
    // address. Only the long text, which has its own allocation, has to stay in place.
    if (query.size() > 100) {
      EXPECT_EQ(taken->buffer().data(), bytes);
    }
    auto moved = std::make_unique<RequestUrl>(std::move(*taken));
    const RequestUrl copy = *moved;
    // The copy shares the text instead of duplicating it, which matters for a URL of 100000 bytes.
    EXPECT_EQ(copy.buffer().data(), moved->buffer().data());
    // The first owner goes before the copy is read, so the checks below would fail if the copy
    // merely pointed into it.
    moved.reset();
    EXPECT_EQ(copy.view().host(), "h");
    EXPECT_EQ(copy.view().encoded_query(), query);
  }
  // A raw space is not allowed in a URL; Take reports that as a failed result.
  EXPECT_FALSE(RequestUrl::Take("http://h/a b").ok());
}

TEST_F(ClientTest, HttpProxyFromTheEnvironmentGetsAbsoluteFormRequests) {
  ClientStandIn proxy([](const Seen&) { return Ok("via proxy"); });
  // The proxy address is given without a scheme and with a user and password, and both have to be
  // understood.
  ScopedEnv http_proxy("HTTP_PROXY", "user:pw@127.0.0.1:" + std::to_string(proxy.port()));
  // These two replace whatever the machine running the test has set, so that its own proxy
  // settings can't decide the outcome.
  ScopedEnv lower("http_proxy", "");
  ScopedEnv no_proxy("NO_PROXY", "");
  auto client = Client::New([] {
    ClientOptions o = BackendLike();
    o.proxy_from_environment = true;
    return o;
  }());
  // The client connects only to the proxy and leaves the target's name to it, so
  // prometheus.example never has to resolve here.
  auto r = Run(*client, Get("http://prometheus.example:9090/api/v1/query?query=up"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "via proxy");
  // A second request reuses the connection to the proxy; a third has its query held apart.
  ASSERT_TRUE(Run(*client, Get("http://other.example/api")).ok());
  ClientRequest held = Get("http://prometheus.example:9090/api/v1/query");
  held.query = std::make_shared<HeldQueryText>("query=up");
  ASSERT_TRUE(Run(*client, std::move(held)).ok());
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 3u);
  // A query held apart gives the same absolute target as one written in the URL.
  EXPECT_EQ(seen[2].target, seen[0].target);
  EXPECT_EQ(seen[0].target, "http://prometheus.example:9090/api/v1/query?query=up");
  EXPECT_EQ(Field(seen[0].headers, "Host"), "prometheus.example:9090");
  // The user and password from the proxy's address are sent to the proxy as Basic credentials.
  EXPECT_EQ(Field(seen[0].headers, "Proxy-Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(seen[1].target, "http://other.example/api");
  EXPECT_EQ(Field(seen[1].headers, "Host"), "other.example");
  // The requests name two different hosts but share one connection, since what is connected to is
  // the proxy.
  EXPECT_EQ(proxy.accepts(), 1);
}

TEST_F(ClientTest, LoopbackIsNeverProxied) {
  ClientStandIn server([](const Seen&) { return Ok("direct"); });
  // Nothing is expected to listen on this port, so a request sent to the proxy would fail; the
  // answer "direct" proves that it was bypassed.
  ScopedEnv http_proxy("HTTP_PROXY", "http://127.0.0.1:1");
  auto client = Client::New([] {
    ClientOptions o = BackendLike();
    o.proxy_from_environment = true;
    return o;
  }());
  auto r = Run(*client, Get(server.url("/")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "direct");
}

TEST_F(ClientTest, UnreachableProxyIsNamedInTheFailure) {
  ScopedEnv http_proxy("HTTP_PROXY", "http://127.0.0.1:1");
  auto client = Client::New([] {
    ClientOptions o = BackendLike();
    o.proxy_from_environment = true;
    return o;
  }());
  auto r = Run(*client, Get("http://prometheus.example:9090/"));
  ASSERT_FALSE(r.ok());
  // The failure names both ends: the URL the caller asked for, and after "proxyconnect" the
  // proxy's address, where the connection was refused.
  EXPECT_EQ(r.error(), "Get \"http://prometheus.example:9090/\": proxyconnect tcp: dial tcp "
                       "127.0.0.1:1: connect: connection refused");
}

}  // namespace
}  // namespace scopegate::http
