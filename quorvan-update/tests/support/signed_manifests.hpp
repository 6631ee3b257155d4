#pragma once

// Release manifests as the download host publishes them, signed by a test key: one good manifest
// to mutate, and its envelope.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/security/crypto.hpp"
#include "quorvan_update/manifest_trust.hpp"
#include "testing/fixtures/publisher_signing.hpp"

namespace quorvan::quorvan_update::test {

inline constexpr std::uint64_t kNow = 1'800'000'000;
inline constexpr std::string_view kThumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";

std::string base64url(std::string_view bytes);

// The upper-case SHA-1 thumbprint of the publisher's signing certificate, as a manifest names it.
std::string thumbprint_of(const testing::TestPublisher& publisher);

// A fixed test key and its compiled key list entry under `kid`.
const platform::Ed25519KeyPair& manifest_signer();
ManifestKeys test_keys(std::string_view kid = "test-1-20260101");

// A stable 2.0.0 release published at kNow for 30 days, installer on the download host.
Manifest good_manifest(Channel channel = Channel::stable, std::string_view version = "2.0.0");

// The envelope of `manifest_json` signed over the domain text, a zero byte and the bytes.
std::string envelope_of(std::string_view manifest_json, std::string_view kid = "test-1-20260101");
// The same signed by `signer` in place of the fixed test key.
std::string envelope_signed_by(const platform::Ed25519KeyPair& signer,
                               std::string_view manifest_json, std::string_view kid);
std::string signed_envelope(const Manifest& manifest, std::string_view kid = "test-1-20260101");

}  // namespace quorvan::quorvan_update::test
