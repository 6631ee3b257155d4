#pragma once

// The one doorway to the cryptographic library: digests, Ed25519 and HMAC. Keeps the library's
// headers out of everything that includes this.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// SHA-1, only where a fixed format names it (never for a security decision).
Sha1Digest sha1(std::span<const std::uint8_t> bytes);

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// SHA-256 of bytes given piece by piece, so a large file is hashed as it is read.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(Sha256Stream&& other) noexcept;
  Sha256Stream& operator=(Sha256Stream&& other) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  ~Sha256Stream();
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given; the stream is spent afterwards.
  Sha256Digest finish();

 private:
  void* context_ = nullptr;  // the library's digest context
};

// SHA-256 over `domain`, one zero byte, then `bytes`.
Sha256Digest sha256_with_domain(std::string_view domain, std::string_view bytes);

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);

// RFC 8032 verification; false for any malformed key or signature.
bool ed25519_verify(const Ed25519PublicKey& key, const Ed25519Signature& signature,
                    std::string_view message);

// A signing key made fresh from the system's random source. The private half never leaves this
// object; it is wiped when the object goes.
class Ed25519KeyPair {
 public:
  static base::Result<Ed25519KeyPair> generate();
  // The pair of a kept seed (a key made earlier and stored by its owner).
  static base::Result<Ed25519KeyPair> from_seed(const std::array<std::uint8_t, 32>& seed);
  Ed25519KeyPair(Ed25519KeyPair&& other) noexcept;
  Ed25519KeyPair& operator=(Ed25519KeyPair&& other) noexcept;
  Ed25519KeyPair(const Ed25519KeyPair&) = delete;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = delete;
  ~Ed25519KeyPair();

  const Ed25519PublicKey& public_key() const { return public_key_; }
  Ed25519Signature sign(std::string_view message) const;

 private:
  Ed25519KeyPair() = default;
  std::array<std::uint8_t, 32> seed_{};
  Ed25519PublicKey public_key_{};
};

// Overwrites the bytes in a way the compiler may not drop.
void secure_wipe(std::span<std::uint8_t> bytes);

}  // namespace quorvan::platform

namespace quorvan::platform {

using Aes256Key = std::array<std::uint8_t, 32>;

// AES-256-GCM: a fresh 12-byte nonce, then the ciphertext, then the 16-byte tag. `aad` is
// authenticated with the text but not stored, so opening needs the same bytes.
base::Result<std::vector<std::uint8_t>> aes_256_gcm_seal(const Aes256Key& key,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> plaintext);
// Fails with "authenticated decryption" for a wrong key, wrong `aad` or altered bytes.
base::Result<std::vector<std::uint8_t>> aes_256_gcm_open(const Aes256Key& key,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> sealed);

}  // namespace quorvan::platform

namespace quorvan::platform {

using X25519Key = std::array<std::uint8_t, 32>;

// The X25519 public key of a private key (the clamped scalar times the base point). Fails with
// "X25519 key" only when the library cannot make the key.
base::Result<X25519Key> x25519_public_key(const X25519Key& private_key);

// The X25519 shared secret of a private key and a peer's public key. An all-zero result (a
// low-order peer key) is returned as it is: callers that need a contributory secret check it.
base::Result<X25519Key> x25519_shared_secret(const X25519Key& private_key,
                                             const X25519Key& peer_public_key);

// An ECDSA P-256 signature over SHA-256 of `message`, DER-encoded, with a nonce from the system's
// random source. "TLS enrollment key" when the PEM is not a P-256 private key, "TLS proof" when
// no signature can be made.
base::Result<std::vector<std::uint8_t>> ecdsa_p256_sign(std::string_view private_key_pem,
                                                        std::span<const std::uint8_t> message);

// Verifies a DER ECDSA P-256 / SHA-256 signature with a PEM public key (SubjectPublicKeyInfo);
// false for any malformed key or signature.
bool ecdsa_p256_verify(std::string_view public_key_pem, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> signature);

}  // namespace quorvan::platform
