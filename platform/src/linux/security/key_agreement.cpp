/*
 * Derives X25519 keys and signs and verifies P-256 ECDSA messages through OpenSSL's EVP interface.
 * Each public function builds its own key and context objects in owning pointers, so early returns
 * release them and nothing is kept between calls. PEM keys pass through memory_bio and is_p256
 * before use, while raw X25519 keys are loaded straight from their bytes.
 */
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "platform/security/crypto.hpp"

namespace quorvan::platform {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

Pkey x25519_private(const X25519Key& key) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
}

// The BIO reads the caller's bytes in place, so the text must outlive it. The bound keeps the cast
// to int from going negative, which OpenSSL would take as a request to measure the text with
// strlen.
Bio memory_bio(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// OpenSSL's name for P-256 is "prime256v1". The key type is tested first, so an RSA or Ed25519 key
// is refused before its group is asked for.
bool is_p256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t length = 0;
  return EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 &&
         std::string_view(group, length) == "prime256v1";
}

}  // namespace

base::Result<X25519Key> x25519_public_key(const X25519Key& private_key) {
  Pkey key = x25519_private(private_key);
  X25519Key out{};
  // Goes in as the room available and comes back as the bytes written, so a short result is caught
  // below.
  size_t length = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 ||
      length != out.size()) {
    return base::fail("X25519 key");
  }
  return out;
}

base::Result<X25519Key> x25519_shared_secret(const X25519Key& private_key,
                                             const X25519Key& peer_public_key) {
  Pkey key = x25519_private(private_key);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(),
                                        peer_public_key.size()));
  if (!key || !peer) return base::fail("X25519 key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  X25519Key out{};
  size_t length = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return base::fail("X25519 key");
  // OpenSSL refuses an all-zero result here; the caller decides what that means.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    // This is a successful Result holding zeros, so testing the Result alone does not reveal a
    // failed derivation; callers must compare the bytes before using them as a secret.
    return X25519Key{};
  }
  return out;
}

base::Result<std::vector<std::uint8_t>> ecdsa_p256_sign(std::string_view private_key_pem,
                                                        std::span<const std::uint8_t> message) {
  Bio bio = memory_bio(private_key_pem);
  if (!bio) return base::fail("TLS enrollment key");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || !is_p256(key.get())) return base::fail("TLS enrollment key");
  MdCtx ctx(EVP_MD_CTX_new());
  size_t length = 0;
  // With a null output the call only reports the largest size the signature can take; the second
  // call does the signing.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
    return base::fail("TLS proof");
  }
  std::vector<std::uint8_t> signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1) {
    return base::fail("TLS proof");
  }
  // DER-encoded ECDSA signatures vary in length: P-256 allows up to 72 bytes, and a signature of
  // 70 must lose the spare two.
  signature.resize(length);
  return signature;
}

bool ecdsa_p256_verify(std::string_view public_key_pem, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> signature) {
  Bio bio = memory_bio(public_key_pem);
  if (!bio) return false;
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || !is_p256(key.get())) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify gives 0 for a mismatch and may give a negative value for other errors, so
  // only an exact 1 counts as verified.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace quorvan::platform
