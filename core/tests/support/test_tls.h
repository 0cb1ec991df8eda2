#pragma once
// A throwaway certificate authority and a server certificate for 127.0.0.1
// and localhost, made at test time, and a CA bundle file for SSL_CERT_FILE.

#include <filesystem>
#include <optional>
#include <string>

#include "scoped_env.h"  // tests name their trust through SSL_CERT_FILE

namespace vexmoril::testing {

struct TestCertificates {
  std::string ca_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;
  std::filesystem::path ca_bundle;  // a file holding ca_pem; removed with the object

  // Throws std::runtime_error when OpenSSL fails.
  static TestCertificates make();

  TestCertificates() = default;
  TestCertificates(TestCertificates&& other) noexcept;
  TestCertificates& operator=(TestCertificates&& other) noexcept;
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;
  ~TestCertificates();
};

}  // namespace vexmoril::testing
