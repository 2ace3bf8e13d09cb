/*
 * Makes a self-signed P-256 root in memory and uses it to sign server certificates, each with a
 * key of its own, handing the results out as PEM text. Both paths build the certificate, add its
 * extensions and sign last, because the signature covers what was set before it. A failure to make
 * a key, build an extension or sign throws std::runtime_error.
 */
#include "tests/http/client/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace scopegate::http {

namespace {

// Shared by all CAs in the process, so that certificates do not repeat a serial number.
std::atomic<long> g_serial{1};

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key NewKey() {
  Key k(EVP_EC_gen("P-256"));
  Check(k != nullptr, "key");
  return k;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension code the certificates from which it derives key identifiers; a root passes
  // itself as issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  // The certificate takes a copy, so `ext` is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  Cert c(X509_new());
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), g_serial.fetch_add(1));
  // Valid from an hour ago, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  return c;
}

std::string CertPem(X509* c) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The text belongs to the BIO, so it is copied out before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPem(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestCa::Impl {
  Key key;
  Cert cert;
};

TestCa::TestCa(const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->key = NewKey();
  impl_->cert = NewCert(impl_->key.get(), name, nullptr);
  AddExt(impl_->cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(impl_->cert.get(), impl_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Hashes the public key, already set by NewCert; issued certificates copy this identifier
  // through `keyid:always`.
  AddExt(impl_->cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(impl_->cert.get(), impl_->key.get(), EVP_sha256()) > 0, "sign CA");
}

TestCa::~TestCa() = default;

std::string TestCa::cert_pem() const { return CertPem(impl_->cert.get()); }

IssuedCert TestCa::Issue(const std::string& san) const {
  Key key = NewKey();
  Cert c = NewCert(key.get(), "test server", impl_->cert.get());
  AddExt(c.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(c.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  // `san` uses OpenSSL's own syntax, and a value it cannot parse makes AddExt throw.
  AddExt(c.get(), impl_->cert.get(), NID_subject_alt_name, san.c_str());
  AddExt(c.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(c.get(), impl_->key.get(), EVP_sha256()) > 0, "sign leaf");
  return IssuedCert{CertPem(c.get()), KeyPem(key.get())};
}

}  // namespace scopegate::http
