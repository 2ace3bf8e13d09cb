/*
 * Runs a small HTTP server for tests on one background thread, over plain TCP or over TLS with a
 * certificate made on the spot. The constructor binds the port, prepares the certificate and
 * queues the accept loop before it starts the thread; the destructor stops the loop, joins the
 * thread and deletes the certificate file. A coroutine per connection reads requests one after
 * another, and Answer records each before it asks the script for the reply. The script and the
 * record are shared between that thread and the test, so both are touched only under mu_.
 */
#include "tests/auth/identity_stand_in.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace scopegate::testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// Gives `ctx` a fresh key and a self-signed certificate for IP 127.0.0.1, and writes the
// certificate to a temporary PEM file whose name it returns.
std::string MakeSelfSignedCertificate(asio::ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity starts an hour back, so a certificate made this second is not judged as not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, and the certificate's own key signs it below: that makes it
  // self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Clients that connect by address compare it with the IP entry of the subject alternative name.
  // CA:TRUE lets the same certificate serve as the trust anchor.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers every field and extension, so it has to come after all of them.
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);

  // mkstemp replaces the X's in this array, so path holds the real file name when it is returned.
  char path[] = "/tmp/scopegate-auth-test-ca-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  FILE* f = fdopen(fd, "w");
  PEM_write_X509(f, cert);
  fclose(f);
  // The SSL context took its own references above, so these release only the local ones.
  X509_free(cert);
  EVP_PKEY_free(key);
  return path;
}

}  // namespace

IdentityStandIn::IdentityStandIn(Transport transport)
    : transport_(transport),
      acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  if (transport_ == Transport::kTls) certificate_file_ = MakeSelfSignedCertificate(tls_);
  port_ = acceptor_.local_endpoint().port();
  // Queued before run() starts; with no work pending, run() would return at once and nothing would
  // be served.
  Accept();
  thread_ = std::thread([this] { ctx_.run(); });
}

IdentityStandIn::~IdentityStandIn() {
  ctx_.stop();
  thread_.join();
  if (!certificate_file_.empty()) unlink(certificate_file_.c_str());
}

void IdentityStandIn::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<IdentityStandIn::Recorded> IdentityStandIn::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The request is recorded before the reply goes out, so a client that has its response will find
// it in requests(). The script runs with mu_ held and must not call SetScript or requests(), which
// lock the same mutex.
IdentityStandIn::Reply IdentityStandIn::Answer(const Recorded& r) {
  std::lock_guard lock(mu_);
  requests_.push_back(r);
  return script_ ? script_(r) : Reply{};
}

void IdentityStandIn::Accept() {
  asio::co_spawn(
      ctx_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(
              ctx_,
              [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
                if (transport_ == Transport::kPlain) {
                  tcp::socket socket = std::move(s);
                  co_await Serve(socket);
                  co_return;
                }
                asio::ssl::stream<tcp::socket> stream(std::move(s), tls_);
                auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                            asio::as_tuple(asio::use_awaitable));
                // A failed handshake ends the connection with nothing recorded.
                if (!ec) co_await Serve(stream);
              },
              asio::detached);
        }
      },
      asio::detached);
}

template <class Stream>
asio::awaitable<void> IdentityStandIn::Serve(Stream& stream) {
  // Lives across the loop because a read may take in bytes of the next request, which the next
  // pass needs.
  beast::flat_buffer buffer;
  for (;;) {
    beast::http::request<beast::http::string_body> req;
    auto [rec, n] = co_await beast::http::async_read(stream, buffer, req,
                                                     asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    Recorded recorded{std::string(req.method_string()), std::string(req.target()), req.base()};
    Reply reply = Answer(recorded);
    asio::steady_timer timer(ctx_);
    if (reply.delay.count() > 0) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (reply.raw) {
      co_await asio::async_write(stream, asio::buffer(*reply.raw),
                                 asio::as_tuple(asio::use_awaitable));
      // The hour only keeps the connection open and silent; stopping ctx_ cuts the wait short.
      timer.expires_after(std::chrono::hours(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    beast::http::response<beast::http::string_body> res(
        static_cast<beast::http::status>(reply.status), 11);
    // insert adds a field without replacing one of the same name, so a script can send repeated
    // fields.
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.body() = reply.body;
    // Sets Content-Length from the body, so the body must be in place first.
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    auto [wec, wn] =
        co_await beast::http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) co_return;
  }
}

}  // namespace scopegate::testing_support
