// TestCa: a throwaway certificate authority for TLS tests, made in memory with OpenSSL.
//
// Thread safety: none needed; tests use one from one thread.
#ifndef SCOPEGATE_TESTS_HTTP_CLIENT_TEST_PKI_H_
#define SCOPEGATE_TESTS_HTTP_CLIENT_TEST_PKI_H_

#include <memory>
#include <string>

namespace scopegate::http {

struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name);
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  ~TestCa();

  std::string cert_pem() const;

  // A server certificate whose subjectAltName is `san` ("DNS:localhost,IP:127.0.0.1").
  IssuedCert Issue(const std::string& san) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_TESTS_HTTP_CLIENT_TEST_PKI_H_
