// On Windows both TLS connections, HTTPS through curl and the stream through
// Asio, run on OpenSSL and trust the Windows root certificate store when
// SSL_CERT_FILE names no bundle. The test puts its throwaway CA into the
// user's root store, which only a Wine prefix of the test run's own may take
// without asking: on Windows itself adding a root asks the user, so there the
// test does not run.
#ifdef _WIN32

#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wincrypt.h>

#include <expected>
#include <string>
#include <vector>

#include "net/http_agent.h"
#include "net/websocket_client.h"
#include "test_http_server.h"
#include "test_tls.h"
#include "test_ws_endpoint.h"

namespace vexmoril::net::test_windows_trust {
namespace {

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The CA in the current user's root store for as long as the object lives.
// The store is closed after each change: a change reaches other openings of
// the store (the libraries' own) only then.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& pem) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      return;
    }
    der_.resize(size);
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der_.data(), &size, nullptr, nullptr)) {
      return;
    }
    const HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return;
    added_ = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(), size,
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
  }
  ~TrustedRoot() {
    if (!added_) return;
    const HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return;
    if (PCCERT_CONTEXT ours = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(),
                                                           static_cast<DWORD>(der_.size()))) {
      if (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                            CERT_FIND_EXISTING, ours, nullptr)) {
        CertDeleteCertificateFromStore(found);  // frees `found` too
      }
      CertFreeCertificateContext(ours);
    }
    CertCloseStore(store, 0);
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  bool added() const { return added_; }

 private:
  std::vector<BYTE> der_;
  bool added_ = false;
};

// A TLS server of its own, both kinds, with a certificate from `certificates`.
struct Servers {
  explicit Servers(const testing::TestCertificates& certificates)
      : http(certificates), ws(endpoint, certificates.server_certificate_pem, certificates.server_key_pem) {
    http.route("/secure", testing::ScriptedReply::text(200, "secret"));
  }
  HttpResult get() {
    return make_http_agent()->send({HttpMethod::Get, http.base_url() + "/secure", {}, std::nullopt});
  }
  std::expected<WebSocketClient, WsError> open() {
    std::string stream = ws.base_url() + "/client/connector?" + std::string(testing::kAtmosphereQuery);
    stream.replace(0, 5, "wss");
    auto request = build_ws_request(stream, {{"Cookie", ""}, {"Origin", ws.base_url()}});
    if (!request) return std::unexpected(WsError{WsErrorKind::Other, "cannot build the request"});
    return WebSocketClient::connect(*request);
  }

  testing::TestHttpServer http;
  testing::WsEndpoint endpoint;
  testing::TestWsServer ws;
};

TEST(WindowsTrust, BothConnectionsTrustTheSystemRootStore) {
  if (!under_wine()) GTEST_SKIP() << "adding a root certificate on Windows asks the user";
  testing::ScopedEnv no_bundle("SSL_CERT_FILE", nullptr);
  const auto trusted_certificates = testing::TestCertificates::make();
  const auto other_certificates = testing::TestCertificates::make();
  TrustedRoot root(trusted_certificates.ca_pem);
  ASSERT_TRUE(root.added());

  Servers trusted(trusted_certificates);
  const auto reply = trusted.get();
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->body, "secret");
  const auto client = trusted.open();
  EXPECT_TRUE(client.has_value()) << client.error().message;

  // A server whose CA the store does not hold is trusted by neither.
  Servers untrusted(other_certificates);
  const auto refused = untrusted.get();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().transport_error(), nullptr);
  const auto refused_stream = untrusted.open();
  ASSERT_FALSE(refused_stream.has_value());
  EXPECT_NE(refused_stream.error().message.find("certificate verify failed"), std::string::npos)
      << refused_stream.error().message;
}

}  // namespace
}  // namespace vexmoril::net::test_windows_trust

#endif  // _WIN32
