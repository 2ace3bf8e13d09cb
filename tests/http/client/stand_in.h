// ClientStandIn: a scripted HTTP/1.1 server on 127.0.0.1 (port 0) for the client's tests.
// It runs on its own thread, records every request it reads and answers each as the
// script says: bytes to write, then keep the connection, close it, reset it, or hang.
//
// Thread safety: the script runs on the stand-in's thread; the accessors may be called
// from any thread.
#ifndef SCOPEGATE_TESTS_HTTP_CLIENT_STAND_IN_H_
#define SCOPEGATE_TESTS_HTTP_CLIENT_STAND_IN_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/fields.hpp>

namespace scopegate::http {

class ClientStandIn {
 public:
  struct Seen {
    std::string method;
    std::string target;
    boost::beast::http::fields headers;
    std::string body;
    int connection = 0;  // 0 for the first accepted connection, and so on
    int nth_on_connection = 0;  // 0 for the first request on its connection
  };

  enum class After { kKeep, kClose, kReset, kHang };

  struct Reply {
    std::string bytes;  // written as they are
    After after = After::kKeep;
  };

  using Script = std::function<Reply(const Seen&)>;

  // Serves plain HTTP, or TLS with `tls` (which must outlive the stand-in).
  explicit ClientStandIn(Script script, boost::asio::ssl::context* tls = nullptr);
  ClientStandIn(const ClientStandIn&) = delete;
  ClientStandIn& operator=(const ClientStandIn&) = delete;
  ~ClientStandIn();

  unsigned short port() const;
  std::string url(std::string_view path_and_query) const;  // "http://127.0.0.1:PORT" + path
  int accepts() const;
  int replies_written() const;  // replies whose bytes were all written
  int closes() const;           // connections closed after a reply (After::kClose)
  std::vector<Seen> seen() const;

  // A complete answer with Content-Length; `fields` are extra "Name: value\r\n" lines.
  static std::string Answer(int status, std::string_view body, std::string_view fields = "");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_TESTS_HTTP_CLIENT_STAND_IN_H_
