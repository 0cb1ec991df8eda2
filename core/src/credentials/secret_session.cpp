/*
 * Implements the key of one encrypted Secret Service session. generate or with_private_key builds
 * a Diffie-Hellman pair on the RFC 2409 1024-bit prime. agree checks the service's public value,
 * raises it to our private exponent, pads the result to 128 bytes and runs HKDF-SHA256 over it
 * into aes_key_. encrypt and decrypt then run AES-128-CBC through crypt with that key, so agree
 * has to succeed before either of them is used.
 */
#include "credentials/secret_session.h"

#ifndef _WIN32

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace vexmoril::secret_service {

using dbus::failure;

namespace {

// 1024 bits over 8. This bounds the peer's public value and sets the padded width of the shared
// value.
constexpr std::size_t kPrimeBytes = 128;
// The IV length, and the most that PKCS#7 padding adds to a secret.
constexpr std::size_t kAesBlockBytes = 16;

// Bytes that held key material or a secret are overwritten before they go.
void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// public = 2^private mod prime.
bool make_public(BIGNUM* public_key, const BIGNUM* private_key, const BIGNUM* prime) {
  // Any failed allocation makes ok false without calling BN_mod_exp. Both objects are freed on
  // every path, and freeing a null one does nothing.
  BIGNUM* generator = BN_new();
  BN_CTX* context = BN_CTX_new();
  const bool ok = generator && context && BN_set_word(generator, 2) &&
                  BN_mod_exp(public_key, generator, private_key, prime, context);
  BN_free(generator);
  BN_CTX_free(context);
  return ok;
}

}  // namespace

// Only the private exponent and the AES key are secret, so only they are cleared. A key whose
// generate failed part-way also lands here, with some members still null.
SessionKey::~SessionKey() {
  BN_free(prime_);
  BN_clear_free(private_);
  BN_free(public_);
  OPENSSL_cleanse(aes_key_.data(), aes_key_.size());
}

dbus::CallResult<std::unique_ptr<SessionKey>> SessionKey::generate() {
  std::unique_ptr<SessionKey> key(new SessionKey());
  key->prime_ = BN_get_rfc2409_prime_1024(nullptr);
  key->private_ = BN_secure_new();
  key->public_ = BN_new();
  // A private exponent in [2, prime - 2].
  BIGNUM* range = key->prime_ ? BN_dup(key->prime_) : nullptr;
  // BN_priv_rand_range picks from [0, range). With range = prime - 3 that is [0, prime - 4], and
  // adding 2 gives [2, prime - 2].
  const bool ok = key->private_ && key->public_ && range && BN_sub_word(range, 3) &&
                  BN_priv_rand_range(key->private_, range) && BN_add_word(key->private_, 2) &&
                  make_public(key->public_, key->private_, key->prime_);
  BN_free(range);
  if (!ok) return std::unexpected(failure("cannot make a key for the Secret Service session"));
  return key;
}

dbus::CallResult<std::unique_ptr<SessionKey>> SessionKey::with_private_key(std::string_view exponent) {
  std::unique_ptr<SessionKey> key(new SessionKey());
  key->prime_ = BN_get_rfc2409_prime_1024(nullptr);
  key->private_ = BN_secure_new();
  key->public_ = BN_new();
  const bool ok = key->prime_ && key->private_ && key->public_ &&
                  BN_bin2bn(bytes_of(exponent), static_cast<int>(exponent.size()), key->private_) &&
                  make_public(key->public_, key->private_, key->prime_);
  if (!ok) return std::unexpected(failure("cannot make a key for the Secret Service session"));
  return key;
}

std::string SessionKey::public_key() const {
  // BN_num_bytes gives the shortest width. A public value below 2^1016 comes out as 127 bytes, not
  // 128.
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(public_)), '\0');
  BN_bn2bin(public_, reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

dbus::CallResult<void> SessionKey::agree(std::string_view peer_public_key) {
  // A shorter value is accepted and read as big-endian with the missing leading bytes taken as
  // zeros. A longer one cannot be below the prime, so it is refused before it is parsed.
  if (peer_public_key.empty() || peer_public_key.size() > kPrimeBytes) {
    return std::unexpected(failure("the Secret Service sent an unusable session key"));
  }
  BIGNUM* peer = BN_bin2bn(bytes_of(peer_public_key), static_cast<int>(peer_public_key.size()), nullptr);
  BIGNUM* shared = BN_secure_new();
  BIGNUM* upper = BN_dup(prime_);
  BN_CTX* context = BN_CTX_secure_new();
  // Only 1 < peer < prime - 1 gives a shared value worth the name.
  bool ok = peer && shared && upper && context && BN_sub_word(upper, 1) &&
            BN_cmp(peer, BN_value_one()) > 0 && BN_cmp(peer, upper) < 0 &&
            BN_mod_exp(shared, peer, private_, prime_, context);
  // The service takes the shared value at the full width of the prime,
  // leading zero bytes included (one session in 256 has one).
  std::string shared_bytes(kPrimeBytes, '\0');
  ok = ok && BN_bn2binpad(shared, reinterpret_cast<unsigned char*>(shared_bytes.data()),
                          static_cast<int>(kPrimeBytes)) == static_cast<int>(kPrimeBytes);
  // derive runs only if every step before it succeeded. shared_bytes is wiped either way.
  ok = ok && derive(shared_bytes);
  wipe(shared_bytes);
  BN_free(peer);
  // The shared value is secret and is cleared. The peer's value is public and is only freed.
  BN_clear_free(shared);
  BN_free(upper);
  BN_CTX_free(context);
  if (!ok) return std::unexpected(failure("the Secret Service sent an unusable session key"));
  return {};
}

bool SessionKey::derive(std::string& shared_value) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // A writable array, since the OpenSSL parameter takes a non-const pointer. A length of 0 makes
  // OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // Without a salt HKDF takes a hash-length run of zeros; there is no info.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared_value.data(), shared_value.size()),
      OSSL_PARAM_construct_end(),
  };
  // 16 output bytes fit in one SHA-256 block of HKDF-Expand.
  const bool ok = context && EVP_KDF_derive(context, aes_key_.data(), aes_key_.size(), params) == 1;
  EVP_KDF_CTX_free(context);
  EVP_KDF_free(kdf);
  return ok;
}

dbus::CallResult<std::pair<std::string, std::string>> SessionKey::encrypt(std::string_view plain) const {
  // A fresh random IV on each call, handed back as the pair's first element.
  std::string iv(kAesBlockBytes, '\0');
  std::string sealed;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1 ||
      !crypt(true, iv, plain, sealed)) {
    return std::unexpected(failure("cannot encrypt the secret for the Secret Service"));
  }
  return std::pair{std::move(iv), std::move(sealed)};
}

dbus::CallResult<std::string> SessionKey::decrypt(std::string_view iv, std::string_view sealed) const {
  std::string plain;
  // EVP reads exactly 16 bytes through the IV pointer, so any other size is refused before crypt
  // runs.
  if (iv.size() != kAesBlockBytes || !crypt(false, iv, sealed, plain)) {
    return std::unexpected(failure("the Secret Service sent a secret that does not decrypt"));
  }
  return plain;
}

bool SessionKey::crypt(bool encrypting, std::string_view iv, std::string_view in, std::string& out) const {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (!context) return false;
  // Encryption pads by 1 to 16 bytes, so a 20-byte secret becomes 32 bytes. Decryption never
  // yields more than its input. One extra block covers both cases.
  out.assign(in.size() + kAesBlockBytes, '\0');
  int written = 0, final_written = 0;
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  // EVP padding is on by default. Encryption adds it, and decryption checks and strips it, so a
  // wrong key or a damaged ciphertext usually fails in EVP_CipherFinal_ex.
  const bool ok =
      EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, aes_key_.data(), bytes_of(iv),
                        encrypting ? 1 : 0) == 1 &&
      EVP_CipherUpdate(context, out_bytes, &written, bytes_of(in), static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(context, out_bytes + written, &final_written) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) {
    // Anything already written may be partial plaintext, so it is wiped.
    wipe(out);
    return false;
  }
  // Trims the buffer to the bytes actually produced, e.g. 32 + 0 for the sealed 20-byte secret
  // above.
  out.resize(static_cast<std::size_t>(written + final_written));
  return true;
}

}  // namespace vexmoril::secret_service

#endif  // _WIN32
