#include "v1_data_plane/configuration/trust_anchor.hpp"

#include <gtest/gtest.h>

#include "platform/security/crypto.hpp"
#include "testing/fixtures/approved_configuration_fixture.hpp"

namespace quorvan::v1_data_plane {
namespace {

std::string text(const base::Status& status) {
  return status.ok() ? std::string("ok") : status.error().message;
}

TEST(TrustAnchor, BuiltInAnchorIsAValidAuthority) {
  auto authority = parse_production_authority();
  ASSERT_TRUE(authority.ok()) << authority.error().message;
  EXPECT_EQ(authority->minimum_sequence, 1u);
  EXPECT_EQ(authority->maximum_lifetime_seconds, 2'678'400u);
  EXPECT_EQ(authority->baseline.size(), 32u);
  EXPECT_EQ(parse_authority_text("{").error().message,
            "EOF while parsing an object at line 1 column 1");
}

TEST(TrustAnchor, TrustInputChecks) {
  testing::Signer signer;
  const std::string ca = "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
  const std::string permit(32, '\x21');
  const std::string signing_key(signer.authority().public_key.begin(),
                                signer.authority().public_key.end());
  struct Case {
    const char* name;
    std::string ca, permit, pinned_permit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sound", ca, permit, permit, "ok"},
      {"CA with trailing newline", ca + "\n", permit, permit, "production trust digest mismatch"},
      {"CA wins over a bad permit", ca + "\n", std::string(32, '\0'), std::string(32, '\0'),
       "production trust digest mismatch"},
      {"permit not pinned", ca, permit, std::string(32, '\x22'),
       "production trust digest mismatch"},
      {"zero permit", ca, std::string(32, '\0'), std::string(32, '\0'),
       "permit/configuration key separation"},
      {"permit is the signing key", ca, signing_key, signing_key,
       "permit/configuration key separation"},
      {"short permit", ca, permit.substr(1), permit.substr(1),
       "permit/configuration key separation"},
  };
  for (const auto& c : cases) {
    Authority authority = signer.authority();
    authority.service_ca_sha256 = platform::sha256(ca);
    authority.permit_sha256 = platform::sha256(c.pinned_permit);
    EXPECT_EQ(text(check_production_trust_inputs(authority, c.ca, c.permit)), c.expected) << c.name;
  }
  EXPECT_EQ(text(check_stable_trust_input(permit, platform::sha256(permit))), "ok");
  EXPECT_EQ(text(check_stable_trust_input(permit, platform::sha256(ca))),
            "stable immutable trust input changed");
}

}  // namespace
}  // namespace quorvan::v1_data_plane
