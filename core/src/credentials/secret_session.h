#pragma once
// The key of one Secret Service session with encrypted transfer
// ("dh-ietf1024-sha256-aes128-cbc-pkcs7"): a Diffie-Hellman pair on the
// 1024-bit IKE group (RFC 2409, generator 2), the shared value at the full
// width of the prime, HKDF-SHA256 without salt or info to a 16-byte key, and
// AES-128-CBC with PKCS#7 padding, the IV travelling as the secret's
// parameters. Unix only.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "credentials/dbus_connection.h"

struct bignum_st;

namespace vexmoril::secret_service {

class SessionKey {
 public:
  // A fresh pair from the system's random source.
  static dbus::CallResult<std::unique_ptr<SessionKey>> generate();
  // A pair with the given private exponent (big-endian bytes), so that tests
  // can check the derivation against known values.
  static dbus::CallResult<std::unique_ptr<SessionKey>> with_private_key(std::string_view exponent);

  ~SessionKey();
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;

  // Our public value, big-endian without leading zero bytes.
  std::string public_key() const;

  // Takes the service's public value and derives the session's AES key.
  dbus::CallResult<void> agree(std::string_view peer_public_key);

  // The parameters (a fresh IV) and the encrypted secret.
  dbus::CallResult<std::pair<std::string, std::string>> encrypt(std::string_view plain) const;
  dbus::CallResult<std::string> decrypt(std::string_view iv, std::string_view sealed) const;

 private:
  SessionKey() = default;
  bool derive(std::string& shared_value);
  bool crypt(bool encrypting, std::string_view iv, std::string_view in, std::string& out) const;

  bignum_st* prime_ = nullptr;
  bignum_st* private_ = nullptr;
  bignum_st* public_ = nullptr;
  std::array<unsigned char, 16> aes_key_{};
};

}  // namespace vexmoril::secret_service
