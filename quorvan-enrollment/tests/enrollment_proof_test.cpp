// The finish proofs: what the challenge must match, and which key each proof needs.
#include "quorvan_enrollment/enrollment/enrollment_proof.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/security/system_random.hpp"
#include "quorvan_enrollment/enrollment/enrollment_flow.hpp"
#include "quorvan_enrollment/enrollment/issued_checks.hpp"
#include "testing/fixtures/fixture_enrollment.hpp"
#include "testing/required.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

// A fixed time handed to build_enrollment_proof, so the results do not depend on the machine's
// clock.
constexpr std::uint64_t kNow = 1'800'000'000;

// A set of keys, staged request, binding and challenge that agree with each other. A test that
// changes one value therefore knows what caused the refusal.
struct ProofSetup {
  platform::X25519Key device{};
  platform::X25519Key server{};
  Sealed staged;
  Binding binding;
  EnrollmentChallenge challenge;

  ProofSetup() {
    EXPECT_TRUE(platform::fill_system_random(device).ok());
    EXPECT_TRUE(platform::fill_system_random(server).ok());
    binding.account = "acct_0123456789abcdef0123456789abcdef";
    // The device id is derived from this key's public half, so a changed private key no longer
    // belongs to the binding.
    binding.device = *installation_key_id(*installation_public_key_text(device));
    binding.registered_device = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    binding.installation = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    binding.generation = 2;
    auto request = generate_tls_key_request(binding.installation, std::nullopt);
    // The result must be known to hold a value before it is dereferenced on the next line.
    quorvan::testing::required(request);
    staged = *request;
    staged.binding = binding;
    challenge.schema = 1;
    challenge.binding = binding;
    challenge.request = staged.request.request;
    // The digest covers the PEM text byte for byte, its carriage returns included, as one of the
    // refusals shows.
    challenge.csr_sha256 = platform::sha256(staged.request.csr_pem);
    challenge.nonce.fill(0x42);
    challenge.server_key = *platform::x25519_public_key(server);
    // 420 s is the furthest expiry accepted: this setup passes, and 421 s is refused.
    challenge.expires_at = kNow + 420;
  }
};

TEST(EnrollmentProof, BothProofsVerifyAsTheBackendChecksThem) {
  ProofSetup s;
  auto proof = build_enrollment_proof(s.staged, s.challenge, s.binding, s.device, kNow);
  ASSERT_TRUE(proof.ok()) << proof.error().message;
  EXPECT_EQ(proof->request, s.staged.request.request);
  // The backend's side: its private key and the device's public key give the same secret.
  auto shared = platform::x25519_shared_secret(s.server, *platform::x25519_public_key(s.device));
  ASSERT_TRUE(shared.ok());
  // Key agreement gives both sides one secret, so the device proof can be recomputed without the
  // device's private key.
  auto expected = compute_device_proof(*shared, s.challenge);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(proof->device_proof, *expected);
  auto message = enrollment_challenge_message(s.challenge);
  ASSERT_TRUE(message.ok());
  // The second proof is a signature by the TLS key, checked with the public key taken from the
  // certificate request itself.
  EXPECT_TRUE(platform::ecdsa_p256_verify(
      quorvan::testing::request_public_key_pem(s.staged.request.csr_pem), *message,
      proof->tls_proof));
  // Both cover the domain text, a zero byte and the challenge's compact JSON.
  const std::string text(message->begin(), message->end());
  EXPECT_EQ(text, std::string(kEnrollmentDomain) + '\0' + base::json::write_json(s.challenge));
}

TEST(EnrollmentProof, Refusals) {
  struct Case {
    const char* what;
    std::function<void(ProofSetup&)> edit;
    const char* expected;
  };
  const char* kSubstitution = "challenge substitution/future time";
  // Each case changes one value and expects the message of the check that stops it. The binding
  // passed in stays at generation 2, so raising the challenge's to 3 makes them differ. The
  // flipped bit in device byte 5 lies outside the bits X25519 clamps, so the public key really
  // changes. An all-zero server key yields an all-zero shared secret, which is refused as
  // non-contributory.
  const std::vector<Case> cases = {
      {"other generation", [](auto& s) { s.challenge.binding.generation++; }, kSubstitution},
      {"other request", [](auto& s) { s.challenge.request[0] ^= 1; }, kSubstitution},
      {"previous added", [](auto& s) { s.challenge.previous = Digest32{1}; }, kSubstitution},
      {"replacement added", [](auto& s) { s.challenge.replace_installation = Id16{1}; },
       kSubstitution},
      {"request of another installation",
       [](auto& s) { s.staged.request.installation[0] ^= 1; }, kSubstitution},
      {"CSR digest over a copy with LF line ends",
       [](auto& s) {
         std::string lf;
         for (char c : s.staged.request.csr_pem) {
           if (c != '\r') lf += c;
         }
         // Shows that the PEM had carriage returns to drop. The assertion leaves only this lambda,
         // so without them the digest would stay unedited and the proof would succeed, failing the
         // case below as well.
         ASSERT_NE(lf, s.staged.request.csr_pem);
         s.challenge.csr_sha256 = platform::sha256(lf);
       },
       kSubstitution},
      {"expires 421 s ahead", [](auto& s) { s.challenge.expires_at = kNow + 421; }, kSubstitution},
      {"another device key", [](auto& s) { s.device[5] ^= 0x10; }, "local device mismatch"},
      {"low-order server key", [](auto& s) { s.challenge.server_key = Digest32{}; },
       "non-contributory device key"},
      {"schema 2", [](auto& s) { s.challenge.schema = 2; }, "enrollment challenge"},
      {"zero nonce", [](auto& s) { s.challenge.nonce = Digest32{}; }, "enrollment challenge"},
      {"not a P-256 key", [](auto& s) { s.staged.key = "not a key"; }, "TLS enrollment key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh setup for each case keeps one edit from reaching the next.
    ProofSetup s;
    c.edit(s);
    auto proof = build_enrollment_proof(s.staged, s.challenge, s.binding, s.device, kNow);
    ASSERT_FALSE(proof.ok());
    EXPECT_EQ(proof.error().message, c.expected);
  }
  // A challenge that has already expired is not refused here.
  ProofSetup past;
  // The time check bounds the expiry from above only; issued_enrollment_is_fresh is what refuses
  // an expiry that has been reached.
  past.challenge.expires_at = kNow - 1;
  EXPECT_TRUE(build_enrollment_proof(past.staged, past.challenge, past.binding, past.device, kNow)
                  .ok());
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
