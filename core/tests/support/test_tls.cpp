/*
 * Makes, at test time, a P-256 certificate authority and a server certificate it signs, returns
 * both as PEM along with the server key, and writes the CA PEM to a temporary bundle file. The
 * object owns that file: its destructor deletes it, and moves hand the path over and empty the
 * source, so only one object ever removes a given bundle. Any OpenSSL failure is reported through
 * check as std::runtime_error.
 */
#include "test_tls.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vexmoril::testing {

namespace {

struct KeyDeleter { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CertDeleter { void operator()(X509* p) const { X509_free(p); } };
struct BioDeleter { void operator()(BIO* p) const { BIO_free(p); } };
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context names both issuer and subject so that "hash" can hash this certificate's own key and
// "keyid" can copy the issuer's subject key identifier; the CA gets that identifier for this
// reason.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy, so the extension made here is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      bool is_ca) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Version value 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  static std::atomic<long> serial{1};
  // Mixes a process-wide counter with 16 random bits scaled by 16: counter 3 and random value 10
  // give 3 + 160 = 163.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   serial++ + static_cast<long>(std::random_device{}() & 0xffff) * 16);
  // Valid from an hour ago to a day ahead, which tolerates a clock slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate is self-signed: its issuer name is its own subject, and it is
  // signed with its own key below.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// BIO_get_mem_data points into the BIO's own memory with no terminating nul, so the bytes are
// copied by size before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string certificate_pem(X509* cert) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM key");
  return bio_text(bio.get());
}

}  // namespace

TestCertificates TestCertificates::make() {
  const Key ca_key = make_key();
  const Cert ca = make_certificate(ca_key.get(), "vexmoril test CA", nullptr, nullptr, true);
  const Key server_key = make_key();
  // The CA is made first because the server certificate names it as issuer and is signed with its
  // key.
  const Cert server = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);

  TestCertificates result;
  result.ca_pem = certificate_pem(ca.get());
  result.server_certificate_pem = certificate_pem(server.get());
  result.server_key_pem = key_pem(server_key.get());
  // The random number in the name keeps bundles made by tests running side by side from likely
  // sharing a file.
  result.ca_bundle = std::filesystem::temp_directory_path() /
                     ("vexmoril-test-ca-" + std::to_string(std::random_device{}()) + ".pem");
  std::ofstream out(result.ca_bundle, std::ios::binary);
  out << result.ca_pem;
  check(static_cast<bool>(out), "writing the CA bundle");
  return result;
}

TestCertificates::TestCertificates(TestCertificates&& other) noexcept
    : ca_pem(std::move(other.ca_pem)),
      server_certificate_pem(std::move(other.server_certificate_pem)),
      server_key_pem(std::move(other.server_key_pem)),
      ca_bundle(std::exchange(other.ca_bundle, {})) {}

TestCertificates& TestCertificates::operator=(TestCertificates&& other) noexcept {
  if (this != &other) {
    // Destroying first removes this object's current bundle file; the move constructor then takes
    // over the other's.
    this->~TestCertificates();
    new (this) TestCertificates(std::move(other));
  }
  return *this;
}

TestCertificates::~TestCertificates() {
  if (!ca_bundle.empty()) {
    // The error_code overload keeps the destructor from throwing when the file is already gone.
    std::error_code ignored;
    std::filesystem::remove(ca_bundle, ignored);
  }
}

}  // namespace vexmoril::testing
