/*
 * Supplies the configuration-signing authority built into the program and checks trust files
 * against it. parse_production_authority reads the embedded JSON and accepts it only after
 * validate_configuration_authority passes; check_production_trust_inputs ties the service CA and
 * permit key bytes to the digests in such an authority. QUORVAN_DEMO_ANCHOR selects at compile
 * time which embedded text is used, so callers take the same path in either build.
 */
#include "v1_data_plane/configuration/trust_anchor.hpp"

#include <algorithm>

#include "platform/security/crypto.hpp"

namespace quorvan::v1_data_plane {
namespace {

// Fixed per product build: the release process replaces these values with the release's
// configuration signing key and the digests of the trust files shipped with it.
constexpr std::string_view kProductionAuthority =
    R"({"baseline":"9c1d4e7a2b5f80361e4d2c7b9a0f5e31",)"
    R"("key_id":"approved-configuration.2026-1",)"
    R"("public_key":[61,64,23,195,41,161,93,229,185,246,126,71,18,235,42,88,25,120,133,76,214,139,3,207,248,13,101,232,220,198,153,172],)"
    R"("minimum_sequence":1,"maximum_lifetime_seconds":2678400,)"
    R"("service_ca_sha256":[92,17,220,43,7,164,250,141,61,9,203,87,126,33,188,71,58,232,14,167,95,3,212,119,40,156,81,244,26,137,70,199],)"
    R"("permit_sha256":[184,66,15,223,120,39,171,8,94,207,53,142,21,246,110,77,160,6,219,131,49,178,87,12,236,98,29,193,64,155,3,118]})";

#ifdef QUORVAN_DEMO_ANCHOR
// A demo build embeds the anchor generated for it in the build tree instead.
constexpr std::string_view kDemoAuthority =
#include "demo_authority.inc"
    ;
#endif

}  // namespace

std::string_view production_authority_text() {
#ifdef QUORVAN_DEMO_ANCHOR
  return kDemoAuthority;
#else
  return kProductionAuthority;
#endif
}

base::Result<Authority> parse_authority_text(std::string_view text) {
  auto authority = read_authority_json(text);
  if (!authority) return base::fail(authority.error().text());
  if (auto ok = validate_configuration_authority(*authority); !ok) return base::fail(ok.error());
  return std::move(*authority);
}

base::Result<Authority> parse_production_authority() {
  return parse_authority_text(production_authority_text());
}

base::Status check_production_trust_inputs(const Authority& authority, std::string_view service_ca,
                                           std::string_view permit_key) {
  // Validated again because the caller passes in the Authority, which need not have come from
  // parse_authority_text.
  if (auto ok = validate_configuration_authority(authority); !ok) return ok;
  if (platform::sha256(service_ca) != authority.service_ca_sha256 ||
      platform::sha256(permit_key) != authority.permit_sha256) {
    return base::fail("production trust digest mismatch");
  }
  const bool zero =
      std::all_of(permit_key.begin(), permit_key.end(), [](char c) { return c == 0; });
  // The length is tested first because std::equal walks the length of permit_key. The cast matters
  // where char is signed: byte 200 would read as -56 and not equal the unsigned 200.
  const bool same_as_signing_key =
      permit_key.size() == 32 &&
      std::equal(permit_key.begin(), permit_key.end(), authority.public_key.begin(),
                 [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  // A matching digest is not enough: the permit key must be 32 bytes, not all zero, and different
  // from the configuration signing key, so that one key cannot serve both roles.
  if (permit_key.size() != 32 || zero || same_as_signing_key) {
    return base::fail("permit/configuration key separation");
  }
  return {};
}

base::Status check_stable_trust_input(std::string_view bytes, const Bytes32& expected) {
  if (platform::sha256(bytes) != expected)
    return base::fail("stable immutable trust input changed");
  return {};
}

}  // namespace quorvan::v1_data_plane
