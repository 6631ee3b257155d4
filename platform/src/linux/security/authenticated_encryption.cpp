/*
 * Encrypts and decrypts whole buffers with AES-256-GCM through OpenSSL's EVP interface. Sealed
 * data is laid out as a 12-byte nonce, the ciphertext and a 16-byte tag, so the sealing side needs
 * no separate place for the nonce and the opening side takes it from the front. The additional
 * data is authenticated but not stored, so both sides must supply the same bytes.
 */
#include <openssl/evp.h>

#include <limits>
#include <memory>

#include "platform/security/crypto.hpp"
#include "platform/security/system_random.hpp"

namespace quorvan::platform {

namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// EVP takes lengths as int, so larger sizes must be stopped before the casts.
bool fits_int(std::size_t n) {
  return n <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

}  // namespace

base::Result<std::vector<std::uint8_t>> aes_256_gcm_seal(const Aes256Key& key,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> plaintext) {
  if (!fits_int(aad.size()) || !fits_int(plaintext.size() + kNonce + kTag)) {
    return base::fail("authenticated encryption bounds");
  }
  // 100 bytes of plaintext give 128 bytes of output: 12 + 100 + 16.
  std::vector<std::uint8_t> out(kNonce + plaintext.size() + kTag);
  // The nonce must be fresh for each message under a key, since GCM loses its protection when one
  // repeats; without random bytes nothing is sealed.
  if (!fill_system_random(std::span(out).first(kNonce))) return base::fail("random source");
  Cipher ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  // The chain stops at the first failure. Its order matters: additional data, passed with a null
  // output, goes before the text, and the tag exists only after the final call.
  bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(),
                                        static_cast<int>(aad.size())) == 1) &&
      (plaintext.empty() ||
       EVP_EncryptUpdate(ctx.get(), out.data() + kNonce, &length, plaintext.data(),
                         static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonce + plaintext.size(), &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag,
                          out.data() + kNonce + plaintext.size()) == 1;
  if (!ok) return base::fail("authenticated encryption");
  return out;
}

base::Result<std::vector<std::uint8_t>> aes_256_gcm_open(const Aes256Key& key,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> sealed) {
  // 28 bytes is the shortest valid input and opens to empty text.
  if (sealed.size() < kNonce + kTag || !fits_int(sealed.size()) || !fits_int(aad.size())) {
    return base::fail("authenticated decryption");
  }
  std::size_t text_size = sealed.size() - kNonce - kTag;
  std::vector<std::uint8_t> out(text_size);
  std::array<std::uint8_t, kTag> tag{};
  std::copy(sealed.end() - kTag, sealed.end(), tag.begin());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  // The final call is where the tag is compared, so it has to be set before that.
  bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
      (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(),
                                        static_cast<int>(aad.size())) == 1) &&
      (text_size == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &length, sealed.data() + kNonce,
                                           static_cast<int>(text_size)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + text_size, &length) == 1;
  if (!ok) {
    // The text was already decrypted into out before the tag was compared, so it is wiped on
    // failure.
    secure_wipe(out);
    return base::fail("authenticated decryption");
  }
  return out;
}

}  // namespace quorvan::platform
