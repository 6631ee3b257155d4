/*
 * Checks the hash and HMAC functions against fixed digests, and Ed25519 signatures with freshly
 * generated key pairs, where only the outcome of verification can be compared.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"

namespace quorvan::platform {
namespace {

TEST(Crypto, DigestsMatchKnownVectors) {
  // FIPS 180-2 (SHA-1 and SHA-256) and RFC 4231 test case 2.
  EXPECT_EQ(base::hex_encode(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A byte array rather than a string literal, so no terminating NUL is hashed: the input is
  // exactly three bytes.
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(base::hex_encode(sha1(abc)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const std::string key = "Jefe";
  std::vector<std::uint8_t> key_bytes(key.begin(), key.end());
  EXPECT_EQ(base::hex_encode(hmac_sha256(key_bytes, "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // SHA-256 of "label\0body".
  EXPECT_EQ(base::hex_encode(sha256_with_domain("label", "body")),
            "9698324cdf0f33840a31f2e93bd68faacbfe20cdf045ac31393f4e4e2ce52a22");
}

// Changes one thing at a time, first message, then key, then signature, so each refusal has a
// single cause.
TEST(Crypto, SignatureVerifiesOnlyForItsKeyAndMessage) {
  auto pair = Ed25519KeyPair::generate();
  ASSERT_TRUE(pair.ok());
  auto other = Ed25519KeyPair::generate();
  ASSERT_TRUE(other.ok());
  auto signature = pair->sign("message");
  EXPECT_TRUE(ed25519_verify(pair->public_key(), signature, "message"));
  EXPECT_FALSE(ed25519_verify(pair->public_key(), signature, "messagf"));
  EXPECT_FALSE(ed25519_verify(other->public_key(), signature, "message"));
  // Flips one bit in place, so the checks that need the intact signature must come before it.
  signature[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(pair->public_key(), signature, "message"));
}

}  // namespace
}  // namespace quorvan::platform
