#include "quorvan_migration/public_no_owner.hpp"

#include <gtest/gtest.h>

namespace quorvan::migration {
namespace {

DriverStorePackage product(std::string published, std::string original) {
  return {std::move(published), std::move(original), false, "QuorvanWfpV1Gen2.cat", "System",
          "{4d36e97d-e325-11ce-bfc1-08002be10318}", false, 2, "Quorvan", {}, {2, 1, 0, 0}, 1};
}

TEST(NamespacePackages, KeepThePathAsReadAndThePublishedNameInSmallLetters) {
  std::array<Digest32, 3> artifacts{};
  artifacts[0][0] = 3, artifacts[1][0] = 4, artifacts[2][0] = 5;
  auto packages = collect_namespace_packages(
      {product("OEM12.INF", "C:\\Store\\Pkg\\QuorvanWfpV1Gen2.inf")}, artifacts);
  ASSERT_TRUE(packages.ok());
  ASSERT_EQ(packages.value().size(), 1u);
  EXPECT_EQ(packages.value()[0], (Package{"C:\\Store\\Pkg\\QuorvanWfpV1Gen2.inf", "oem12.inf",
                                          artifacts}));
  // The same package read with its published name in other letters is the same record; a path
  // differing in letter case is not.
  auto again = collect_namespace_packages(
      {product("oem12.inf", "C:\\Store\\Pkg\\QuorvanWfpV1Gen2.inf"),
       product("oem12.inf", "c:\\store\\pkg\\QuorvanWfpV1Gen2.inf")},
      artifacts);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()[0], packages.value()[0]);
  EXPECT_NE(again.value()[1], packages.value()[0]);

  auto empty = collect_namespace_packages({}, artifacts);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
  DriverStorePackage foreign = product("oem13.inf", "C:\\x\\QuorvanWfpV1Gen2.inf");
  foreign.version = {2, 1, 0, 1};
  auto refused = collect_namespace_packages(
      {product("oem12.inf", "C:\\y\\QuorvanWfpV1Gen2.inf"), foreign,
       product("oem14.inf", "C:\\z\\QuorvanWfpV1Gen2.inf")},
      artifacts);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Binding);
}

TEST(WfpNamespaceKeys, KeepTheProductGroupAndTheSelectedKeys) {
  auto key = [](std::uint32_t first, std::uint8_t last, std::uint8_t kind) {
    WfpNamespaceKey k;
    k.key.data1 = first;
    k.key.data2 = 0x1234;
    k.key.data4[7] = last;
    k.kind = kind;
    return k;
  };
  const std::vector<WfpNamespaceKey> keys = {
      key(0xA7E2A501, 9, 0), key(0x11111111, 1, 1), key(0xA7E2C503, 200, 7),
      key(0x22222222, 2, 2), key(0xA7E2A502, 0, 1), key(0x22222222, 2, 2)};
  EXPECT_EQ(filter_wfp_namespace_keys(keys, {}),
            (std::vector<WfpNamespaceKey>{keys[0], keys[2], keys[4]}));
  // Selected by key alone: the kind kept is the entry's own; a key one byte off is dropped;
  // duplicates stay.
  const std::vector<WfpNamespaceKey> selected = {key(0x22222222, 2, 0), key(0x11111111, 0, 1)};
  EXPECT_EQ(filter_wfp_namespace_keys(keys, selected),
            (std::vector<WfpNamespaceKey>{keys[0], keys[2], keys[3], keys[4], keys[5]}));
}

}  // namespace
}  // namespace quorvan::migration
