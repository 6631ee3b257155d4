#include "quorvan_migration/removal/removal_context.hpp"

#include <gtest/gtest.h>

namespace quorvan::migration {
namespace {

Digest32 digest(std::uint8_t first) {
  Digest32 d{};
  d[0] = first;
  return d;
}

TEST(RemovalNamespace, APackageMatchesByItsArtifactsAndTheProductInf) {
  const RemovalContext context{"",
                               {digest(1), digest(2), digest(3), digest(4), digest(5), digest(6)}};
  const RemovalContext four{"", {digest(1), digest(2), digest(3), digest(4)}};
  const std::array<Digest32, 3> artifacts{digest(3), digest(4), digest(5)};
  struct Case {
    const char* what;
    const RemovalContext* context;
    Package package;
    bool matches;
  };
  const Case cases[] = {
      {"the namespace's package",
       &context,
       {"C:\\Windows\\System32\\DriverStore\\FileRepository\\q\\QuorvanWfpV1Gen2.inf", "oem7.inf",
        artifacts},
       true},
      {"the INF in other letters",
       &context,
       {"C:/store/q/QUORVANWFPV1GEN2.INF", "oem7.inf", artifacts},
       true},
      {"another INF",
       &context,
       {"C:\\store\\q\\QuorvanWfpV1Dev.inf", "oem7.inf", artifacts},
       false},
      {"the INF name inside a longer one",
       &context,
       {"C:\\store\\q\\xQuorvanWfpV1Gen2.inf", "oem7.inf", artifacts},
       false},
      {"an artifact of another entry",
       &context,
       {"C:\\store\\q\\QuorvanWfpV1Gen2.inf", "oem7.inf", {digest(3), digest(4), digest(6)}},
       false},
      {"the artifacts out of order",
       &context,
       {"C:\\store\\q\\QuorvanWfpV1Gen2.inf", "oem7.inf", {digest(4), digest(3), digest(5)}},
       false},
      {"a table of four entries",
       &four,
       {"C:\\store\\q\\QuorvanWfpV1Gen2.inf", "oem7.inf", {digest(3), digest(4), {}}},
       false},
  };
  for (const Case& c : cases) {
    auto matched = match_package_to_removal_namespace(*c.context, c.package);
    if (c.matches) {
      EXPECT_TRUE(matched.ok()) << c.what;
    } else {
      ASSERT_FALSE(matched.ok()) << c.what;
      EXPECT_EQ(matched.error(), MigrationError::Binding) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvan::migration
