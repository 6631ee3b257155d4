/*
 * Wraps OpenSSL for SHA-1 and SHA-256 hashing, HMAC-SHA-256 and Ed25519 keys and signatures.
 * One-shot hashes run on a context kept per thread, while streams and the domain-separated hash
 * use contexts of their own; everything based on SHA-256 shares one fetched digest. The SHA
 * functions abort the process when OpenSSL reports a failure, whereas making a key pair returns an
 * error and verification returns false. A key pair holds only its raw seed and public key, and
 * wipes the seed when it is moved from or destroyed.
 */
#include "platform/security/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/security/system_random.hpp"

namespace quorvan::platform {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

namespace {

// The digests are fetched from the provider once: the one-shot SHA1()/SHA256() calls fetch them
// anew on every call, and that lookup cost more than hashing a short input (every pipe request
// hashes its caller's SID).
const EVP_MD* fetched_digest(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  // Only a broken OpenSSL installation gets here; no caller can accept an unhashed value.
  if (md == nullptr) std::abort();
  return md;
}

const EVP_MD* sha1_md() {
  // Initialised once even if several threads arrive together, and kept until the process ends, so
  // callers share the pointer and must not free it.
  static const EVP_MD* md = fetched_digest("SHA1");
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetched_digest("SHA256");
  return md;
}

// Each thread keeps one digest context: a one-shot digest makes and frees a context and its
// provider state on every call, which cost as much as hashing the short inputs hashed here.
EVP_MD_CTX* thread_digest_context() {
  // Freed when the thread exits. A failed allocation leaves it null for the rest of the thread's
  // life, which digest_of checks for.
  thread_local const MdCtx context(EVP_MD_CTX_new());
  return context.get();
}

// N must equal the digest's length: 20 for SHA-1, 32 for SHA-256.
template <std::size_t N>
std::array<std::uint8_t, N> digest_of(const EVP_MD* md, const void* data, std::size_t size) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  EVP_MD_CTX* ctx = thread_digest_context();
  // The init call resets the context, so nothing carries over from the thread's previous hash,
  // even one with the other digest. The _ex form of the final call leaves the context allocated
  // for the next use.
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data, size) != 1 || EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 ||
      length != N) {
    std::abort();  // as above: allocation failure only
  }
  return out;
}

}  // namespace

Sha1Digest sha1(std::span<const std::uint8_t> bytes) {
  return digest_of<std::tuple_size_v<Sha1Digest>>(sha1_md(), bytes.data(), bytes.size());
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  return digest_of<std::tuple_size_v<Sha256Digest>>(sha256_md(), bytes.data(), bytes.size());
}

Sha256Digest sha256(std::string_view bytes) {
  return digest_of<std::tuple_size_v<Sha256Digest>>(sha256_md(), bytes.data(), bytes.size());
}

// A stream needs its own context: it stays open between calls, and a one-shot hash on the same
// thread would reset the shared one.
Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  // Only an allocation failure stops this; no caller can accept an unhashed value.
  if (context_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), sha256_md(), nullptr) != 1) {
    std::abort();
  }
}

// The source is left with a null context, which its destructor can free harmlessly. After that it
// may only be destroyed or assigned to, not updated or finished.
Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  // Without this test, self-assignment would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

// How the input is split does not matter: "ab" then "c" gives the same digest as "abc".
void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1) {
    std::abort();
  }
}

// Ends the stream. The context is not initialised again, so one stream yields one digest and takes
// no update afterwards.
Sha256Digest Sha256Stream::finish() {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &length) != 1 ||
      length != out.size()) {
    std::abort();
  }
  return out;
}

// Hashes domain, one zero byte, then bytes, so "a" with "bc" (61 00 62 63) differs from "ab" with
// "c" (61 62 00 63). Domains must not contain a NUL themselves, or two different splits could give
// the same input.
Sha256Digest sha256_with_domain(std::string_view domain, std::string_view bytes) {
  Sha256Digest out{};
  MdCtx ctx(EVP_MD_CTX_new());
  const unsigned char zero = 0;
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), domain.data(), domain.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), &zero, 1) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1) {
    // Only an allocation failure gets here; no caller can accept an unhashed value.
    std::abort();
  }
  return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  Sha256Digest out{};
  unsigned int length = 0;
  HMAC(sha256_md(), key.data(), static_cast<int>(key.size()), bytes_of(message), message.size(),
       out.data(), &length);
  return out;
}

// False covers a key OpenSSL refuses and a failed allocation as well as a wrong signature, so it
// does not tell the caller which one happened.
bool ed25519_verify(const Ed25519PublicKey& key, const Ed25519Signature& signature,
                    std::string_view message) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // No digest is named because Ed25519 does its own hashing; for the same reason the whole message
  // goes into a single call. That call can also return a negative error, hence the comparison with
  // 1 rather than a truth test.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), bytes_of(message),
                          message.size()) == 1;
}

base::Result<Ed25519KeyPair> Ed25519KeyPair::generate() {
  Ed25519KeyPair pair;
  if (!fill_system_random(pair.seed_)) {
    return base::fail("random source unavailable");
  }
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, pair.seed_.data(),
                                         pair.seed_.size()));
  // In and out: the buffer's capacity on entry, the number of bytes written on return.
  std::size_t length = pair.public_key_.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pair.public_key_.data(), &length) != 1) {
    return base::fail("signing key generation failed");
  }
  return pair;
}

// The public key is derived from the seed, so the same seed gives the same pair. The caller's copy
// of the seed is left untouched, and wiping it is up to the caller.
base::Result<Ed25519KeyPair> Ed25519KeyPair::from_seed(const std::array<std::uint8_t, 32>& seed) {
  Ed25519KeyPair pair;
  pair.seed_ = seed;
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, pair.seed_.data(),
                                         pair.seed_.size()));
  std::size_t length = pair.public_key_.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pair.public_key_.data(), &length) != 1) {
    return base::fail("signing key generation failed");
  }
  return pair;
}

// An array move is a copy, so the source's seed must be wiped explicitly to leave one holder. A
// moved-from pair must not sign.
Ed25519KeyPair::Ed25519KeyPair(Ed25519KeyPair&& other) noexcept
    : seed_(other.seed_), public_key_(other.public_key_) {
  secure_wipe(other.seed_);
}

Ed25519KeyPair& Ed25519KeyPair::operator=(Ed25519KeyPair&& other) noexcept {
  // Self-assignment would otherwise wipe the only copy of the seed.
  if (this != &other) {
    seed_ = other.seed_;
    public_key_ = other.public_key_;
    secure_wipe(other.seed_);
  }
  return *this;
}

Ed25519KeyPair::~Ed25519KeyPair() {
  secure_wipe(seed_);
}

// Rebuilds the OpenSSL key from the seed on each call, so the pair owns no OpenSSL object and
// concurrent calls on one pair share no mutable state.
Ed25519Signature Ed25519KeyPair::sign(std::string_view message) const {
  Ed25519Signature out{};
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return out;
  std::size_t length = out.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1) {
    EVP_DigestSign(ctx.get(), out.data(), &length, bytes_of(message), message.size());
  }
  return out;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void secure_wipe(std::span<std::uint8_t> bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace quorvan::platform
