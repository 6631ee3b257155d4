#pragma once

// The proofs the "finish" operation carries: that this installation holds the installation key
// the binding names (an HMAC under the X25519 secret shared with the backend's challenge key) and
// that it holds the staged request's TLS key (an ECDSA signature). Both cover the same message:
// the enrollment domain text, a zero byte and the challenge's compact JSON.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/security/crypto.hpp"
#include "quorvan_enrollment/enrollment/enrollment_messages.hpp"
#include "quorvan_enrollment/enrollment/enrollment_requests.hpp"

namespace quorvan::quorvan_enrollment {

// "enrollment binding" for a challenge naming an invalid binding; "enrollment challenge" unless
// the schema is 1 and the request, nonce, server key and CSR digest are not all zero.
base::Result<std::vector<std::uint8_t>> enrollment_challenge_message(
    const EnrollmentChallenge& challenge);

// HMAC-SHA-256 of the challenge message under the shared secret; "non-contributory device key"
// for an all-zero secret.
base::Result<Digest32> compute_device_proof(const platform::X25519Key& shared_secret,
                                            const EnrollmentChallenge& challenge);

// Checks that the challenge answers the staged request and `binding` and expires no later than
// 420 s after `now` ("challenge substitution/future time"), that the private key is the one the
// binding's device names ("local device mismatch"), then proves both keys ("TLS enrollment key",
// "TLS proof", or the message's own refusal).
base::Result<EnrollmentProof> build_enrollment_proof(const Sealed& staged,
                                                     const EnrollmentChallenge& challenge,
                                                     const Binding& binding,
                                                     const platform::X25519Key& private_key,
                                                     std::uint64_t now);

// The installation key's public half as the flow carries it: padded standard base64.
base::Result<std::string> installation_public_key_text(const platform::X25519Key& private_key);

}  // namespace quorvan::quorvan_enrollment
