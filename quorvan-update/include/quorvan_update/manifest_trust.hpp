#pragma once

// What makes a fetched manifest trusted: the compiled manifest keys, the checks that turn a
// document into a verified manifest, its assessment against what is installed and seen before,
// and the choice between two channels' releases. Pure functions of their inputs.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "quorvan_enrollment/client/client_transaction.hpp"
#include "quorvan_update/release_manifest.hpp"
#include "quorvan_update/update_url.hpp"

namespace quorvan::quorvan_update {

// The text every manifest signature covers first, then one zero byte, then the manifest bytes.
inline constexpr std::string_view kReleaseManifestDomain = "quorvan-release-manifest";
inline constexpr std::uint32_t kSupportedClientAbi = 5;
inline constexpr std::uint64_t kMostInstallerBytes = 536'870'912;

struct ManifestKey {
  std::string kid;
  std::array<std::uint8_t, 32> public_key{};
};
using ManifestKeys = std::vector<ManifestKey>;

// A version text as the records hold it, read as the install library reads it.
using quorvan_enrollment::read_semantic_version;

// "kid:key" entries separated by commas, 1 to 4 of them, each key a usable Ed25519 public key in
// base64url; the first failure named.
base::Result<ManifestKeys> parse_manifest_keys(std::string_view text);
// The 32 bytes decode to a point of the curve that is not of small order, in its one encoding.
bool is_valid_ed25519_key(std::span<const std::uint8_t> bytes);

struct VerifiedManifest {
  Manifest manifest;
  quorvan_enrollment::SemanticVersion version;
};

// The document fetched for `channel`, checked in a fixed order; the first failure is the result.
// `now` is whole seconds since 1970.
base::Result<VerifiedManifest> verify_release_manifest(const ManifestKeys& keys, Channel channel,
                                                       std::string_view document,
                                                       std::uint64_t now);
// https on the download host, no credentials, no port, no fragment; query and path free.
base::Result<UpdateUrl> check_manifest_url(std::string_view text);
// "unsupported Gen2 client ABI", "invalid Gen2 baseline digest".
base::Result<void> check_client_only(const ClientOnly& entry);

enum class ReleaseAssessment : std::uint8_t {
  OlderSequence,
  UntrustedSigner,
  NotNewer,
  BelowMinimum,
  Offer,
};

ReleaseAssessment assess_release(const quorvan_enrollment::SemanticVersion& installed,
                                 const VerifiedManifest& verified,
                                 std::uint64_t recorded_sequence,
                                 std::span<const std::string> trusted_signer_thumbprints);

// Among the offered manifests in fetch order: the highest version, `stable` on a tie; null when
// there is none.
const VerifiedManifest* pick_best_release(std::span<const VerifiedManifest> offered);

}  // namespace quorvan::quorvan_update
