/*
 * Checks how a request target is parsed and how the router turns a method and a parsed target into
 * either a handler id or a finished response. The routing tests pass each target through
 * ParseTarget and then Route, and look at which alternative the returned variant holds. No handler
 * runs: ids are plain numbers that only show which route was chosen. Matching works on the decoded
 * path, while redirects carry the query string over as received, apart from escaping bytes outside
 * ASCII.
 */
#include "src/http/router.h"

#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "src/http/target.h"

namespace scopegate::http {
namespace {

// The ids differ for each pair of method and path, so a route chosen by path alone would show up
// as a wrong number.
constexpr Router::HandlerId kQueryGet = 0, kQueryPost = 1, kRangeGet = 2, kRangePost = 3;

// One path is a prefix of the other, so matching by prefix would send "/api/v1/query_range" to the
// wrong handler. Both paths have GET and POST, which is why one Allow value fits both in the tests
// that use this router.
Router MakeRouter() {
  Router r;
  r.Handle("GET", "/api/v1/query", kQueryGet);
  r.Handle("POST", "/api/v1/query", kQueryPost);
  r.Handle("GET", "/api/v1/query_range", kRangeGet);
  r.Handle("POST", "/api/v1/query_range", kRangePost);
  return r;
}

// Returns nothing when the header is absent, which lets a test tell a missing header from an empty
// one. Names are compared exactly, including letter case, and a repeated header fails the test.
std::optional<std::string> Header(const Response& r, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [n, v] : r.headers) {
    if (n == name) {
      EXPECT_FALSE(found.has_value()) << "repeated header " << name;
      found = v;
    }
  }
  return found;
}

std::variant<Router::HandlerId, Response> RouteTarget(std::string_view method,
                                                      std::string_view target) {
  auto t = ParseTarget(target);
  EXPECT_TRUE(t.ok()) << target;
  // The router lasts only for this call, so callers rely on the returned id or response not
  // referring to it.
  return MakeRouter().Route(method, *t);
}

// The query string and the authority of an absolute target play no part in the match. Escapes are
// decoded first, so "/api%2Fv1%2Fquery" becomes "/api/v1/query" and matches without a redirect.
TEST(RouterTest, ExactMatchesReachTheirHandler) {
  struct Case {
    const char* method;
    const char* target;
    Router::HandlerId id;
  } cases[] = {
      {"GET", "/api/v1/query", kQueryGet},
      {"POST", "/api/v1/query?query=up", kQueryPost},
      {"GET", "/api/v1/query_range?query=up&start=1", kRangeGet},
      {"POST", "/api/v1/query_range", kRangePost},
      {"GET", "/api/v1/query%5Frange", kRangeGet},      // routing sees the decoded path
      {"GET", "/api%2Fv1%2Fquery", kQueryGet},
      {"GET", "http://gw.example:8080/api/v1/query?x=1", kQueryGet},
  };
  for (const Case& c : cases) {
    auto routed = RouteTarget(c.method, c.target);
    // Asserted before std::get, which would throw if the router had answered with a response.
    ASSERT_TRUE(std::holds_alternative<Router::HandlerId>(routed)) << c.method << " " << c.target;
    EXPECT_EQ(std::get<Router::HandlerId>(routed), c.id) << c.method << " " << c.target;
  }
}

// Every answer the router gives by itself: status, the headers that matter and the body.
TEST(RouterTest, OwnAnswers) {
  constexpr const char* kPlain = "text/plain; charset=utf-8";
  constexpr const char* kHtml = "text/html; charset=utf-8";
  // Both registered paths have these methods, with OPTIONS added by the router. The "*" target
  // gets the same list when the method is not OPTIONS.
  constexpr const char* kAllow = "GET, POST, OPTIONS";
  constexpr const char* kNotFound = "404 page not found\n";
  constexpr const char* kNotAllowed = "Method Not Allowed\n";
  // The cases fix the order of decisions. An exact path with another method gives 405, and only a
  // path that does not match as it stands is cleaned and compared without regard to letter case.
  // PUT on "/api/v1/query" is therefore 405, but PUT on "/API/V1/QUERY" is 404. Cleaning
  // "/api/v1/x/../query" drops "x" together with "..", which leaves "/api/v1/query" as the
  // redirect location.
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* location;      // nullptr: no Location
    const char* content_type;  // nullptr: no Content-Type
    const char* allow;         // nullptr: no Allow
    std::string body;
  } cases[] = {
      // Trailing slash, letter case and cleaning: GET 301 with HTML, POST 307 without body.
      {"GET", "/api/v1/query/?query=up", 301, "/api/v1/query?query=up", kHtml, nullptr,
       "<a href=\"/api/v1/query?query=up\">Moved Permanently</a>.\n\n"},
      {"POST", "/api/v1/query/?query=up", 307, "/api/v1/query?query=up", nullptr, nullptr, ""},
      {"GET", "/API/V1/Query_Range", 301, "/api/v1/query_range", kHtml, nullptr,
       "<a href=\"/api/v1/query_range\">Moved Permanently</a>.\n\n"},
      {"POST", "/Api/V1/Query", 307, "/api/v1/query", nullptr, nullptr, ""},
      {"GET", "/api//v1/./query", 301, "/api/v1/query", kHtml, nullptr,
       "<a href=\"/api/v1/query\">Moved Permanently</a>.\n\n"},
      {"GET", "/api/v1/x/../query", 301, "/api/v1/query", kHtml, nullptr,
       "<a href=\"/api/v1/query\">Moved Permanently</a>.\n\n"},
      {"GET", "/../../api/v1/query", 301, "/api/v1/query", kHtml, nullptr,
       "<a href=\"/api/v1/query\">Moved Permanently</a>.\n\n"},
      {"GET", "/api/v1/QUERY//", 301, "/api/v1/query", kHtml, nullptr,
       "<a href=\"/api/v1/query\">Moved Permanently</a>.\n\n"},
      {"GET", "/api/v1/query/.", 301, "/api/v1/query", kHtml, nullptr,
       "<a href=\"/api/v1/query\">Moved Permanently</a>.\n\n"},
      {"GET", "/api/v1/query%2F", 301, "/api/v1/query", kHtml, nullptr,
       "<a href=\"/api/v1/query\">Moved Permanently</a>.\n\n"},
      // A "?" with nothing after it is kept, like any query string as received.
      {"POST", "/api/v1/query/?", 307, "/api/v1/query?", nullptr, nullptr, ""},
      // Bytes outside ASCII become lowercase %xx; the HTML body escapes & < > " '.
      {"GET", "/api/v1/query/?x=\xc3\xa9&y=%C3%A9", 301, "/api/v1/query?x=%c3%a9&y=%C3%A9",
       kHtml, nullptr,
       "<a href=\"/api/v1/query?x=%c3%a9&amp;y=%C3%A9\">Moved Permanently</a>.\n\n"},
      {"GET", "/api/v1/query/?a=<b>&c=\"d'", 301, "/api/v1/query?a=<b>&c=\"d'", kHtml, nullptr,
       "<a href=\"/api/v1/query?a=&lt;b&gt;&amp;c=&#34;d&#39;\">Moved Permanently</a>.\n\n"},
      // ".." never climbs above the root, and what remains must still match.
      {"GET", "/api/v1/query/..", 404, nullptr, kPlain, nullptr, kNotFound},
      {"GET", "/api/v1/query/x", 404, nullptr, kPlain, nullptr, kNotFound},
      // Registered path, other method: 405 with Allow (HEAD included; the server drops the
      // body for HEAD). Method names are compared exactly.
      {"PUT", "/api/v1/query", 405, nullptr, kPlain, kAllow, kNotAllowed},
      {"DELETE", "/api/v1/query_range", 405, nullptr, kPlain, kAllow, kNotAllowed},
      {"PATCH", "/api/v1/query", 405, nullptr, kPlain, kAllow, kNotAllowed},
      {"HEAD", "/api/v1/query", 405, nullptr, kPlain, kAllow, kNotAllowed},
      {"get", "/api/v1/query", 405, nullptr, kPlain, kAllow, kNotAllowed},
      {"GET", "*", 405, nullptr, kPlain, kAllow, kNotAllowed},
      {"POST", "*", 405, nullptr, kPlain, kAllow, kNotAllowed},
      // Only GET and POST are redirected; other methods on a near miss get 404.
      {"HEAD", "/api/v1/query/", 404, nullptr, kPlain, nullptr, kNotFound},
      {"PUT", "/API/V1/QUERY", 404, nullptr, kPlain, nullptr, kNotFound},
      // OPTIONS: 200 with Allow on a registered path only.
      {"OPTIONS", "/api/v1/query_range", 200, nullptr, nullptr, kAllow, ""},
      {"OPTIONS", "/api/v1/query/", 404, nullptr, kPlain, nullptr, kNotFound},
      {"options", "/api/v1/query", 405, nullptr, kPlain, kAllow, kNotAllowed},
      // Unregistered paths.
      {"GET", "/", 404, nullptr, kPlain, nullptr, kNotFound},
      {"POST", "/", 404, nullptr, kPlain, nullptr, kNotFound},
      {"GET", "/api/v1/series", 404, nullptr, kPlain, nullptr, kNotFound},
      {"GET", "http://gw.example", 404, nullptr, kPlain, nullptr, kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto routed = RouteTarget(c.method, c.target);
    ASSERT_TRUE(std::holds_alternative<Response>(routed));
    const Response& r = std::get<Response>(routed);
    EXPECT_EQ(r.status, c.status);
    // A null pointer in the table means that the header must be absent, so it is turned into an
    // empty optional rather than an empty string.
    EXPECT_EQ(Header(r, "Location"), c.location ? std::optional<std::string>(c.location) : std::nullopt);
    EXPECT_EQ(Header(r, "Content-Type"),
              c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt);
    EXPECT_EQ(Header(r, "Allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt);
    // Expected only with the plain text error bodies. Redirects and OPTIONS answers must not carry
    // it. The string_view makes this a comparison of text rather than of pointers.
    EXPECT_EQ(Header(r, "X-Content-Type-Options"),
              c.content_type && std::string_view(c.content_type) == kPlain
                  ? std::optional<std::string>("nosniff")
                  : std::nullopt);
    EXPECT_EQ(r.body, c.body);
  }
}

// Unlike OPTIONS on a registered path, this answer has no Allow header, because "*" names no path
// whose methods could be listed. The empty body is announced with an explicit length of 0.
TEST(RouterTest, OptionsAsteriskIsTheServersOwnAnswer) {
  auto routed = RouteTarget("OPTIONS", "*");
  ASSERT_TRUE(std::holds_alternative<Response>(routed));
  const Response& r = std::get<Response>(routed);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Header(r, "Content-Length"), "0");
  EXPECT_EQ(Header(r, "Allow"), std::nullopt);
  // The helper needs no router object, and its status and headers must stay the same as those
  // Route gives for this target.
  const Response helper = Router::AsteriskOptions();
  EXPECT_EQ(helper.status, r.status);
  EXPECT_EQ(helper.headers, r.headers);
}

// Allow is built from the methods registered for the matched path. GET exists on "/both" but must
// not leak into the answer for "/only-post", which lists just POST and the added OPTIONS.
TEST(RouterTest, AllowListsOnlyTheMethodsOfThatPath) {
  Router r;
  r.Handle("POST", "/only-post", 7);
  r.Handle("GET", "/both", 8);
  r.Handle("POST", "/both", 9);
  auto t = ParseTarget("/only-post");
  ASSERT_TRUE(t.ok());
  auto routed = r.Route("PUT", *t);
  ASSERT_TRUE(std::holds_alternative<Response>(routed));
  EXPECT_EQ(Header(std::get<Response>(routed), "Allow"), "POST, OPTIONS");
  // A redirect goes to a route of the request's own method.
  auto near = ParseTarget("/ONLY-POST");
  ASSERT_TRUE(near.ok());
  // "/ONLY-POST" differs from a registered path only in letter case, but that path has no GET
  // route. Redirecting would send the client to a 405, so the answer is 404.
  routed = r.Route("GET", *near);
  ASSERT_TRUE(std::holds_alternative<Response>(routed));
  EXPECT_EQ(std::get<Response>(routed).status, 404u);
  routed = r.Route("POST", *near);
  ASSERT_TRUE(std::holds_alternative<Response>(routed));
  EXPECT_EQ(std::get<Response>(routed).status, 307u);
  // The location uses the registered spelling, not the one in the request.
  EXPECT_EQ(Header(std::get<Response>(routed), "Location"), "/only-post");
}

// A parameter segment: any one non-empty segment but "." and "..", taken verbatim; near
// misses are redirected with the request's own segment, escaped for a path.
TEST(RouterTest, ParameterSegments) {
  Router r;
  // The colon marks the segment as a parameter in the registered pattern only. In a request,
  // ":name" is an ordinary value, so "/api/v1/label/:name/values" reaches this handler too.
  r.Handle("GET", "/api/v1/label/:name/values", 5);
  // Shares its beginning with the parameter route but has fewer segments. No case here should
  // reach id 6.
  r.Handle("GET", "/api/v1/labels", 6);
  // In a redirect the fixed segments take the registered spelling and the parameter keeps its own,
  // so "Job" stays as sent. "a%3Fb%25%C3%A9" is decoded for matching and escaped again in the
  // location, since a bare "?" would start a query string there. "a%2Fb" decodes to two segments
  // and fits no route. In "/api/v1/label//values" the empty segment cannot be a value, and
  // cleaning leaves "/api/v1/label/values", which is one segment short.
  struct Case {
    const char* method;
    const char* target;
    unsigned status;  // 0: routed to handler 5
    const char* location;
    const char* allow;
  } cases[] = {
      {"GET", "/api/v1/label/job/values", 0, nullptr, nullptr},
      {"GET", "/api/v1/label/__name__/values?match[]=up", 0, nullptr, nullptr},
      {"GET", "/api/v1/label/a-b%20c/values", 0, nullptr, nullptr},  // the worker checks names
      {"GET", "/api/v1/label/job/values/?x=1", 301, "/api/v1/label/job/values?x=1", nullptr},
      {"GET", "/API/V1/Label/Job/VALUES", 301, "/api/v1/label/Job/values", nullptr},
      {"GET", "/api/v1/label//job/values", 301, "/api/v1/label/job/values", nullptr},
      {"GET", "/api/v1/x/../label/job/values", 301, "/api/v1/label/job/values", nullptr},
      {"GET", "/api/v1/LABEL/a%3Fb%25%C3%A9/values", 301, "/api/v1/label/a%3Fb%25%C3%A9/values",
       nullptr},
      {"GET", "/api/v1/label/a%2Fb/values", 404, nullptr, nullptr},  // "/" splits segments
      {"GET", "/api/v1/label/./values", 404, nullptr, nullptr},
      {"GET", "/api/v1/label/../values", 404, nullptr, nullptr},
      {"GET", "/api/v1/label//values", 404, nullptr, nullptr},
      {"GET", "/api/v1/label/values", 404, nullptr, nullptr},
      {"GET", "/api/v1/label/a/b/values", 404, nullptr, nullptr},
      {"GET", "/api/v1/label/job/values/x", 404, nullptr, nullptr},
      {"GET", "/api/v1/label/:name/values", 0, nullptr, nullptr},
      {"POST", "/api/v1/label/job/values", 405, nullptr, "GET, OPTIONS"},
      {"OPTIONS", "/api/v1/label/job/values", 200, nullptr, "GET, OPTIONS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto t = ParseTarget(c.target);
    ASSERT_TRUE(t.ok());
    auto routed = r.Route(c.method, *t);
    // A routed request has no response to inspect, so the header checks below are skipped for it.
    if (c.status == 0) {
      ASSERT_TRUE(std::holds_alternative<Router::HandlerId>(routed));
      EXPECT_EQ(std::get<Router::HandlerId>(routed), 5u);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Response>(routed));
    const Response& resp = std::get<Response>(routed);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(Header(resp, "Location"),
              c.location ? std::optional<std::string>(c.location) : std::nullopt);
    EXPECT_EQ(Header(resp, "Allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt);
  }
}

// The first "?" ends the path, so "/p?a=b?c" has the query "a=b?c". In the path only escapes are
// decoded: "+" stays a plus sign, and "/a+b%20c%2f" becomes "/a+b c/". A "#" is kept as an
// ordinary character. A target starting with "//" is all path and has no host, while an absolute
// target loses its scheme and authority and may be left with an empty path.
TEST(TargetTest, Parses) {
  struct Case {
    const char* target;
    const char* path;
    const char* raw_query;
    // Separates "/p?" from "/p". Both have an empty query, but a redirect has to keep the bare
    // "?".
    bool has_query;
    // Set only for a target that is exactly "*". The path also holds "*" then, and "**" is
    // rejected as malformed.
    bool asterisk;
  } cases[] = {
      {"/api/v1/query", "/api/v1/query", "", false, false},
      {"/api/v1/query?query=up&time=1", "/api/v1/query", "query=up&time=1", true, false},
      {"/p?", "/p", "", true, false},
      {"/p?a=b?c", "/p", "a=b?c", true, false},
      {"/a+b%20c%2f", "/a+b c/", "", false, false},
      {"/p#frag?q=%zz", "/p#frag", "q=%zz", true, false},  // the query is not decoded here
      {"/\xc3\xa9", "/\xc3\xa9", "", false, false},
      {"//x/y", "//x/y", "", false, false},
      {"*", "*", "", false, true},
      {"http://h.example:80/api/v1/query?q=1", "/api/v1/query", "q=1", true, false},
      {"HTTP://user:pw@[::1]:9/p", "/p", "", false, false},
      {"http://h.example", "", "", false, false},
      {"http:opaque", "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = ParseTarget(c.target);
    // The lines below read through the result, so a failed parse has to end the test here, with
    // the parser's error as the message.
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->raw_query, c.raw_query);
    EXPECT_EQ(t->has_query, c.has_query);
    EXPECT_EQ(t->asterisk, c.asterisk);
  }
}

// Broken escapes are refused in the path, and control bytes in the path and the query alike. A
// target needs a leading "/" or a scheme, and an absolute one also has its user part, host and
// port checked. Broken escapes in the query are not refused here: "/p#frag?q=%zz" parses in the
// test above, and the piece is dropped later when parameters are decoded.
TEST(TargetTest, RejectsMalformedTargets) {
  // Held as string_view because one entry contains a zero byte. Its explicit length of 4 keeps the
  // byte and the "b" after it; as a C string it would end at "/a", which is a valid target.
  const std::string_view bad[] = {
      "",
      "api/v1/query",
      "/a%zz",
      "/a%2",
      "/a%",
      std::string_view("/a\0b", 4),
      "/a\x7f",
      "/a?b\tc",
      "**",
      ":x/y",
      "http://h:port/p",
      "http://h%2/p",
      "http://h%41/p",   // only bytes outside ASCII may be escaped in a host
      "http://h^/p",
      "http://[::1/p",
      "http://us\"er@h/p",
  };
  for (std::string_view target : bad) {
    EXPECT_FALSE(ParseTarget(target).ok()) << target;
  }
}

}  // namespace
}  // namespace scopegate::http
