// The client's TLS: verification against the default trust store (SSL_CERT_FILE), host
// names, SNI and connection reuse.
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "src/http/client/client.h"
#include "tests/http/client/stand_in.h"
#include "tests/http/client/test_pki.h"
#include "tests/http/client/test_support.h"

namespace scopegate::http {
namespace {

namespace asio = boost::asio;
using Reply = ClientStandIn::Reply;
using Seen = ClientStandIn::Seen;

// The server names that clients asked for, as SNI.
struct SniLog {
  std::mutex mu;
  std::vector<std::string> names;
};

int RecordSni(SSL* ssl, int*, void* arg) {
  auto* log = static_cast<SniLog*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::lock_guard<std::mutex> lock(log->mu);
  log->names.push_back(name ? name : "");
  return SSL_TLSEXT_ERR_OK;
}

// ca_ exists before SetUp writes its certificate to the file named by SSL_CERT_FILE, so clients
// must be made inside the test body. Members outlive the servers and clients, which are locals
// there; the raw pointer to sni_ relies on that.
class ClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("client_tls_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const auto ca_file = dir_ / "ca.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // client reads it.
    std::ofstream(ca_file) << ca_.cert_pem();
    // Read by OpenSSL's default verify paths when a client is made.
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  }

  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }

  // A server context presenting a certificate with `san`, issued by `ca`.
  std::unique_ptr<asio::ssl::context> ServerTls(const TestCa& ca, const std::string& san) {
    IssuedCert leaf = ca.Issue(san);
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(leaf.cert_pem));
    ctx->use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
    SSL_CTX_set_tlsext_servername_callback(ctx->native_handle(), RecordSni);
    SSL_CTX_set_tlsext_servername_arg(ctx->native_handle(), &sni_);
    return ctx;
  }

  Result<ClientResponse> Run(Client& c, const std::string& url) {
    return RunExchange(io_, c, Get(url));
  }

  static std::unique_ptr<Client> IdentityClient() {
    ClientOptions o;
    // Bounds a stuck handshake, so it fails the test instead of hanging it.
    o.connect_timeout = std::chrono::seconds(10);
    o.overall_timeout = std::chrono::seconds(10);
    o.redirects_always_get = true;
    return Client::New(o);
  }

  TestCa ca_{"scopegate test CA"};
  SniLog sni_;
  std::filesystem::path dir_;
  asio::io_context io_;
};

TEST_F(ClientTlsTest, VerifiedServerByNameAndByAddress) {
  auto tls = ServerTls(ca_, "DNS:localhost,IP:127.0.0.1");
  ClientStandIn server([](const Seen&) { return Reply{ClientStandIn::Answer(200, "secure")}; },
                       tls.get());
  auto client = IdentityClient();
  const std::string port = std::to_string(server.port());

  auto by_name = Run(*client, "https://localhost:" + port + "/v3/auth/tokens");
  ASSERT_TRUE(by_name.ok()) << by_name.error();
  EXPECT_EQ(by_name->body, "secure");
  auto by_address = Run(*client, "https://127.0.0.1:" + port + "/v3/auth/tokens");
  ASSERT_TRUE(by_address.ok()) << by_address.error();
  // Both origins kept their connection for reuse.
  ASSERT_TRUE(Run(*client, "https://localhost:" + port + "/again").ok());
  ASSERT_TRUE(Run(*client, "https://127.0.0.1:" + port + "/again").ok());
  // Four exchanges need two connections, one for each host as written in the URL, although both
  // lead to the same server.
  EXPECT_EQ(server.accepts(), 2);

  std::lock_guard<std::mutex> lock(sni_.mu);
  // Two entries rather than four: a reused connection makes no second handshake.
  EXPECT_EQ(sni_.names, (std::vector<std::string>{"localhost", ""}))
      << "SNI names the host, and is not sent for an address";
}

// The issuer is trusted here, so the name check alone can fail; its wording depends on whether the
// URL holds a name or an address.
TEST_F(ClientTlsTest, CertificateForAnotherNameFails) {
  auto tls = ServerTls(ca_, "DNS:other.example");
  ClientStandIn server([](const Seen&) { return Reply{ClientStandIn::Answer(200, "x")}; },
                       tls.get());
  auto client = IdentityClient();
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const std::string url = "https://" + host + ":" + std::to_string(server.port()) + "/";
    auto r = Run(*client, url);
    ASSERT_FALSE(r.ok());
    const std::string mismatch = host == "localhost" ? "hostname mismatch" : "IP address mismatch";
    EXPECT_EQ(r.error(), "Get \"" + url + "\": tls: failed to verify certificate: x509: " + mismatch);
  }
  // Verification fails before the client sends a request, so the server has none on record.
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(ClientTlsTest, UntrustedIssuerFails) {
  // Only ca_ is in the trust file. The certificate does cover the host in the URL, so the issuer
  // alone is at fault.
  TestCa stranger("stranger CA");
  auto tls = ServerTls(stranger, "DNS:localhost,IP:127.0.0.1");
  ClientStandIn server([](const Seen&) { return Reply{ClientStandIn::Answer(200, "x")}; },
                       tls.get());
  auto client = IdentityClient();
  auto r = Run(*client, server.url("/"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Get \"" + server.url("/") +
                           "\": tls: failed to verify certificate: x509: unable to get local "
                           "issuer certificate");
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(ClientTlsTest, PlainServerBehindHttpsUrlFails) {
  ClientStandIn plain([](const Seen&) { return Reply{ClientStandIn::Answer(200, "x")}; });
  auto client = IdentityClient();
  const std::string url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/";
  auto r = Run(*client, url);
  ASSERT_FALSE(r.ok());
  // rfind from position 0 tests for a prefix. The plain server cannot read the client's TLS bytes
  // as a request, and the reason given after the prefix is left open.
  EXPECT_EQ(r.error().rfind("Get \"" + url + "\": ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace scopegate::http
