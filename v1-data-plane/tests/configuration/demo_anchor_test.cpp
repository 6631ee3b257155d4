// The demo build's anchor is the one generated for it in the build tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/security/crypto.hpp"
#include "testing/fixtures/approved_configuration_fixture.hpp"
#include "v1_data_plane/configuration/trust_anchor.hpp"

namespace quorvan::v1_data_plane {
namespace {

#ifdef QUORVAN_DEMO_ANCHOR
std::string read_generated(const char* name) {
  std::ifstream in(std::filesystem::path(QUORVAN_DEMO_ANCHOR_DIR) / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DemoAnchor, TheBuiltInAnchorNamesTheKeysGeneratedForThisBuild) {
  auto anchor = parse_production_authority();
  ASSERT_TRUE(anchor.ok()) << anchor.error().message;
  auto generated = read_authority_json(read_generated("authority.json"));
  ASSERT_TRUE(generated.ok());
  EXPECT_EQ(*anchor, *generated);
  // The trust files beside it are the ones the anchor names.
  EXPECT_TRUE(check_production_trust_inputs(*anchor, read_generated("gen2-service-ca.pem"),
                                            read_generated("gen2-permit.key"))
                  .ok());
  // The kept seed is the anchor's signing key.
  const std::string seed_text = read_generated("configuration-signing.seed");
  ASSERT_EQ(seed_text.size(), 32u);
  std::array<std::uint8_t, 32> seed{};
  std::copy(seed_text.begin(), seed_text.end(), seed.begin());
  auto keys = platform::Ed25519KeyPair::from_seed(seed);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->public_key(), anchor->public_key);
  EXPECT_TRUE(platform::ed25519_verify(anchor->public_key, keys->sign("payload"), "payload"));
  // A configuration signed with it is accepted by the built-in anchor.
  testing::Signer signer(seed, *anchor);
  auto verified = verify_approved_configuration(signer.envelope(testing::PayloadShape{}), *anchor);
  EXPECT_TRUE(verified.ok()) << verified.error().message;
}
#endif

}  // namespace
}  // namespace quorvan::v1_data_plane
