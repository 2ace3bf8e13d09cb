// IdentityStandIn: an in-process HTTP/1.1 server on 127.0.0.1 (port 0) that plays an
// identity service in tests. It records every request it reads and answers each as the
// test's script says: any status, header fields and body, late, or not at all. It speaks
// plain HTTP, or TLS with a self-signed certificate for 127.0.0.1 made when it starts.
//
// Thread safety: runs its own io_context on a thread of its own; every public method may
// be called from any thread.
#ifndef SCOPEGATE_TESTS_AUTH_IDENTITY_STAND_IN_H_
#define SCOPEGATE_TESTS_AUTH_IDENTITY_STAND_IN_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/fields.hpp>

namespace scopegate::testing_support {

class IdentityStandIn {
 public:
  struct Recorded {
    std::string method;
    std::string target;
    boost::beast::http::fields headers;
  };

  struct Reply {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Waited before anything is written.
    std::chrono::milliseconds delay{0};
    // Written verbatim instead of a response; the connection then stays open, silent.
    std::optional<std::string> raw;
  };

  using Script = std::function<Reply(const Recorded&)>;

  enum class Transport { kPlain, kTls };

  // Listening and serving on return; answers 200 with an empty body until scripted.
  explicit IdentityStandIn(Transport transport = Transport::kPlain);
  ~IdentityStandIn();

  IdentityStandIn(const IdentityStandIn&) = delete;
  IdentityStandIn& operator=(const IdentityStandIn&) = delete;

  unsigned short port() const { return port_; }
  // TLS: a PEM file holding the certificate, for a client's trust store (SSL_CERT_FILE).
  const std::string& certificate_file() const { return certificate_file_; }
  void SetScript(Script script);
  std::vector<Recorded> requests() const;

 private:
  void Accept();
  template <class Stream>
  boost::asio::awaitable<void> Serve(Stream& stream);
  Reply Answer(const Recorded& r);

  const Transport transport_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  std::string certificate_file_;
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex mu_;
  Script script_;                   // guarded by mu_
  std::vector<Recorded> requests_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace scopegate::testing_support

#endif  // SCOPEGATE_TESTS_AUTH_IDENTITY_STAND_IN_H_
