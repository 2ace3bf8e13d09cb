// Router: decides what answers one request, from its method and decoded path alone.
//
// Routes are registered for a method and a path. A registered path is exact, except that a
// segment written ":" plus a name is a parameter: it matches any one non-empty segment of
// the request path other than "." and "..", and the handler reads it from the path itself.
// A request whose method and path match a route (fixed segments byte for byte) goes to
// that route's handler; every other request gets an answer from the router itself,
// settled by the first rule that applies:
//   1. GET or POST (any method with routes) on a path that is not "/", when the path is a
//      registered path plus one "/", or when the cleaned path (runs of "/" joined, "." and
//      ".." resolved without climbing above the root, trailing "/" kept) matches a
//      registered path ignoring ASCII letter case in fixed segments and one trailing "/": a
//      redirect to the registered path, its parameters taken from the request path and
//      percent-escaped where a path needs it (301 with a short HTML body for GET, 307 with
//      no body otherwise), keeping the query string;
//   2. OPTIONS on a registered path: 200 with an Allow field and no body;
//   3. any other method on a registered path, or any method but OPTIONS on the target "*":
//      405 with an Allow field and the plain error body "Method Not Allowed";
//   4. everything else: 404 with the plain error body "404 page not found".
// The router logs nothing and involves no authentication.
//
// Thread safety: Handle is called during start-up only; once serving starts, Route may be
// called from any number of threads at once.
#ifndef SCOPEGATE_HTTP_ROUTER_H_
#define SCOPEGATE_HTTP_ROUTER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/http/response.h"
#include "src/http/target.h"

namespace scopegate::http {

class Router {
 public:
  using HandlerId = std::size_t;

  // Registers `id` as the handler of requests with exactly this method and a path matching
  // `path`. Registering the same method and path twice keeps the first registration.
  void Handle(std::string method, std::string path, HandlerId id);

  // Gives the handler of the route that matches, or the router's own answer.
  std::variant<HandlerId, Response> Route(std::string_view method, const Target& target) const;

  // The answer to "OPTIONS *", which the HTTP server gives without routing: 200 with
  // Content-Length 0 and nothing else.
  static Response AsteriskOptions();

 private:
  struct Entry {
    std::string method;
    std::string path;
    HandlerId id;
  };

  const Entry* Find(std::string_view method, std::string_view path) const;
  const Entry* FindFixedPath(std::string_view method, std::string_view path) const;
  std::string AllowValue(std::string_view path) const;

  std::vector<Entry> routes_;  // in registration order; a handful of entries
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_ROUTER_H_
