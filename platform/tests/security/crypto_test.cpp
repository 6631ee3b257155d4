#include "platform/security/crypto.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "platform/security/enrollment_certificates.hpp"
#include "testing/fixtures/fixture_enrollment.hpp"

namespace quorvan::platform {
namespace {

TEST(Crypto, DigestsMatchKnownVectors) {
  // FIPS 180-2 (SHA-1 and SHA-256) and RFC 4231 test case 2.
  EXPECT_EQ(base::hex_encode(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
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

TEST(Crypto, SignatureVerifiesOnlyForItsKeyAndMessage) {
  auto pair = Ed25519KeyPair::generate();
  ASSERT_TRUE(pair.ok());
  auto other = Ed25519KeyPair::generate();
  ASSERT_TRUE(other.ok());
  auto signature = pair->sign("message");
  EXPECT_TRUE(ed25519_verify(pair->public_key(), signature, "message"));
  EXPECT_FALSE(ed25519_verify(pair->public_key(), signature, "messagf"));
  EXPECT_FALSE(ed25519_verify(other->public_key(), signature, "message"));
  signature[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(pair->public_key(), signature, "message"));
}

X25519Key key_of(std::string_view hex) {
  X25519Key key{};
  auto bytes = base::hex_decode(hex);
  EXPECT_TRUE(bytes && bytes->size() == key.size());
  if (bytes && bytes->size() == key.size()) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

TEST(Crypto, X25519MatchesTheKnownVectors) {
  // RFC 7748, section 6.1.
  const auto alice = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = key_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_public = x25519_public_key(alice);
  auto bob_public = x25519_public_key(bob);
  ASSERT_TRUE(alice_public.ok());
  ASSERT_TRUE(bob_public.ok());
  EXPECT_EQ(base::hex_encode(*alice_public),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(base::hex_encode(*bob_public),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto one = x25519_shared_secret(alice, *bob_public);
  auto two = x25519_shared_secret(bob, *alice_public);
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(base::hex_encode(*one),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*one, *two);
  // A low-order peer key gives the all-zero secret, for the caller to refuse.
  auto low_order = x25519_shared_secret(alice, X25519Key{});
  ASSERT_TRUE(low_order.ok());
  EXPECT_EQ(*low_order, X25519Key{});
}

TEST(Crypto, Ed25519KeyFromAKeptSeedMatchesTheKnownVector) {
  // RFC 8032, section 7.1, test 1 (the empty message).
  const auto seed = key_of("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pair = Ed25519KeyPair::from_seed(seed);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(base::hex_encode(pair->public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(base::hex_encode(pair->sign("")),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
            "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(Crypto, EcdsaSignatureVerifiesOnlyForItsKeyAndMessage) {
  auto request = generate_tls_key_request();
  ASSERT_TRUE(request.ok());
  auto other = generate_tls_key_request();
  ASSERT_TRUE(other.ok());
  const std::vector<std::uint8_t> message = {'p', 'r', 'o', 'o', 'f'};
  auto signature = ecdsa_p256_sign(request->private_key_pem, message);
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  EXPECT_LE(signature->size(), 72u);
  const auto key = testing::request_public_key_pem(request->csr_pem);
  EXPECT_TRUE(ecdsa_p256_verify(key, message, *signature));
  EXPECT_FALSE(ecdsa_p256_verify(testing::request_public_key_pem(other->csr_pem), message,
                                 *signature));
  std::vector<std::uint8_t> changed = message;
  changed[0] ^= 1;
  EXPECT_FALSE(ecdsa_p256_verify(key, changed, *signature));
  auto bad = ecdsa_p256_sign("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
                             message);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "TLS enrollment key");
}

}  // namespace
}  // namespace quorvan::platform
