#include "quorvan_enrollment/enrollment/enrollment_proof.hpp"

#include <limits>

#include "base/hex.hpp"
#include "quorvan_enrollment/enrollment/binding.hpp"
#include "quorvan_enrollment/enrollment/enrollment_flow.hpp"
#include "quorvan_enrollment/enrollment/issued_checks.hpp"

namespace quorvan::quorvan_enrollment {

base::Result<std::vector<std::uint8_t>> enrollment_challenge_message(
    const EnrollmentChallenge& challenge) {
  if (auto valid = validate_enrollment_binding(challenge.binding); !valid.ok()) {
    return base::fail(valid.error());
  }
  if (challenge.schema != 1 || all_zero(challenge.request) || all_zero(challenge.nonce) ||
      all_zero(challenge.server_key) || all_zero(challenge.csr_sha256)) {
    return base::fail("enrollment challenge");
  }
  const std::string json = base::json::write_json(challenge);
  std::vector<std::uint8_t> message(kEnrollmentDomain.begin(), kEnrollmentDomain.end());
  message.push_back(0);
  message.insert(message.end(), json.begin(), json.end());
  return message;
}

base::Result<Digest32> compute_device_proof(const platform::X25519Key& shared_secret,
                                            const EnrollmentChallenge& challenge) {
  if (all_zero(shared_secret)) return base::fail("non-contributory device key");
  auto message = enrollment_challenge_message(challenge);
  if (!message.ok()) return base::fail(message.error());
  const std::string_view text(reinterpret_cast<const char*>(message->data()), message->size());
  return platform::hmac_sha256(shared_secret, text);
}

base::Result<std::string> installation_public_key_text(const platform::X25519Key& private_key) {
  auto public_key = platform::x25519_public_key(private_key);
  if (!public_key.ok()) return base::fail(public_key.error());
  return base::base64_encode(*public_key);
}

base::Result<EnrollmentProof> build_enrollment_proof(const Sealed& staged,
                                                     const EnrollmentChallenge& challenge,
                                                     const Binding& binding,
                                                     const platform::X25519Key& private_key,
                                                     std::uint64_t now) {
  const Begin& begin = staged.request;
  const std::uint64_t latest =
      now > std::numeric_limits<std::uint64_t>::max() - 420 ? std::numeric_limits<std::uint64_t>::max()
                                                             : now + 420;
  const auto csr_digest = platform::sha256(begin.csr_pem);
  if (!same_binding(challenge.binding, binding) || challenge.request != begin.request ||
      challenge.binding.installation != begin.installation ||
      challenge.previous != begin.previous ||
      challenge.replace_installation != begin.replace_installation ||
      !std::equal(csr_digest.begin(), csr_digest.end(), challenge.csr_sha256.begin()) ||
      challenge.expires_at > latest) {
    return base::fail("challenge substitution/future time");
  }
  auto public_text = installation_public_key_text(private_key);
  if (!public_text.ok()) return base::fail("local device mismatch");
  auto device = installation_key_id(*public_text);
  if (!device.ok() || *device != binding.device) return base::fail("local device mismatch");

  auto shared = platform::x25519_shared_secret(private_key, challenge.server_key);
  if (!shared.ok()) return base::fail("non-contributory device key");
  auto device_proof = compute_device_proof(*shared, challenge);
  platform::secure_wipe(*shared);
  if (!device_proof.ok()) return base::fail(device_proof.error());

  auto message = enrollment_challenge_message(challenge);
  if (!message.ok()) return base::fail(message.error());
  auto tls_proof = platform::ecdsa_p256_sign(staged.key, *message);
  if (!tls_proof.ok()) return base::fail(tls_proof.error());

  EnrollmentProof proof;
  proof.device_proof = *device_proof;
  proof.request = begin.request;
  proof.tls_proof = std::move(*tls_proof);
  return proof;
}

}  // namespace quorvan::quorvan_enrollment
