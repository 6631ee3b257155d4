// The product's filtering-object root keys and the check that none of them exists, on the
// machine-wide engine model.

#include "quorvan_migration/wfp_namespace.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/machine_root.hpp"
#include "testing/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

namespace f = platform::filtering;

f::Guid guid(std::uint32_t data1, std::uint16_t data2, std::uint16_t data3,
             std::array<std::uint8_t, 8> data4) {
  f::Guid g;
  g.data1 = data1;
  g.data2 = data2;
  g.data3 = data3;
  g.data4 = data4;
  return g;
}

// Adds the object of one root key through its own session.
void add_root(const WfpNamespaceKey& root) {
  auto engine = f::engine_open();
  ASSERT_TRUE(engine.ok());
  std::uint32_t status = 0;
  if (root.kind == 0) {
    f::Provider p;
    p.key = root.key;
    status = f::provider_add(engine.value(), p);
  } else if (root.kind == 1) {
    f::Sublayer s;
    s.key = root.key;
    status = f::sublayer_add(engine.value(), s);
  } else {
    f::Callout c;
    c.key = root.key;
    status = f::callout_add(engine.value(), c);
  }
  ASSERT_EQ(status, f::error::kSuccess);
}

void remove_root(const WfpNamespaceKey& root) {
  auto engine = f::engine_open();
  ASSERT_TRUE(engine.ok());
  const std::uint32_t status = root.kind == 0 ? f::provider_delete_by_key(engine.value(), root.key)
                               : root.kind == 1
                                   ? f::sublayer_delete_by_key(engine.value(), root.key)
                                   : f::callout_delete_by_key(engine.value(), root.key);
  ASSERT_EQ(status, f::error::kSuccess);
}

TEST(WfpRootKeys, EveryGenerationInOrder) {
  const auto keys = product_wfp_root_keys();
  ASSERT_EQ(keys.size(), 63u);
  EXPECT_EQ(
      keys.front(),
      (WfpNamespaceKey{
          guid(0xA7E2A001, 0xbfc9, 0x5001, {0xa2, 0x70, 0x31, 0x6d, 0xc2, 0x9e, 0x11, 0x01}), 0}));
  // The native namespace's last callout: role 12's IPv6 callout.
  EXPECT_EQ(keys[6 + 25], (WfpNamespaceKey{guid(0xA7E2C002, 2, 24, {}), 2}));
  // The UDP sublayer, then its six callouts, then the admission provider.
  EXPECT_EQ(
      keys[39],
      (WfpNamespaceKey{
          guid(0xA7E3A002, 0xbfc9, 0x5003, {0xa3, 0x70, 0x31, 0x6d, 0xc3, 0x9e, 0x11, 0x03}), 1}));
  EXPECT_EQ(keys[46].key.data1, 0xA7E2A501u);
  EXPECT_EQ(keys[53], (WfpNamespaceKey{guid(0xA7E2C503, 3, 6, {}), 2}));
  EXPECT_EQ(
      keys.back(),
      (WfpNamespaceKey{
          guid(0x3501dd7a, 0xeef6, 0x4bfd, {0x9a, 0x9a, 0x99, 0x7d, 0xa2, 0x8d, 0x42, 0xa9}), 2}));
  std::array<int, 3> kinds{};
  for (const auto& k : keys) ++kinds[k.kind];
  EXPECT_EQ(kinds, (std::array<int, 3>{6, 7, 50}));
}

TEST(WfpNamespaceAbsence, EachRootObjectThatExistsIsEvidence) {
  test::TemporaryMachine machine;
  EXPECT_TRUE(verify_wfp_namespace_absent().ok());
  // Another product's objects are not ours.
  add_root({guid(0xA7E2A001, 0xbfc9, 0x5009, {}), 0});
  EXPECT_TRUE(verify_wfp_namespace_absent().ok());
  for (const WfpNamespaceKey& root : product_wfp_root_keys()) {
    add_root(root);
    auto found = verify_wfp_namespace_absent();
    ASSERT_FALSE(found.ok()) << root.key.text();
    EXPECT_EQ(found.error(), MigrationError::Evidence) << root.key.text();
    remove_root(root);
  }
  EXPECT_TRUE(verify_wfp_namespace_absent().ok());
}

TEST(WfpNamespaceAbsence, EngineAndLookupFailuresAreTheirOwn) {
  test::TemporaryMachine machine;
  const auto root = machine.root();
  const f::Guid admission_callout = guid(0xA7E2C503, 3, 1, {});
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::uint32_t>> faults;
    MigrationError expected;
  } cases[] = {
      {"engine open",
       {{"FwpmEngineOpen0", 1753}},
       MigrationError::native("FwpmEngineOpen0.public_absence", 1753)},
      {"open without a handle", {{"FwpmEngineOpen0.null", 0}}, MigrationError::Evidence},
      {"transaction",
       {{"FwpmTransactionBegin0", 5}},
       MigrationError::native("FwpmTransactionBegin0.public_absence", 5)},
      {"lookup refused",
       {{"FwpmCalloutGetByKey0." + admission_callout.text(), 5}},
       MigrationError::native("FwpmCalloutGetByKey0.public_absence", 5)},
      {"sublayer lookup",
       {{"FwpmSubLayerGetByKey0", 1722}},
       MigrationError::native("FwpmSubLayerGetByKey0.public_absence", 1722)},
      {"success without an object", {{"FwpmProviderGetByKey0", 0}}, MigrationError::Evidence},
      {"abort replaces the walk's outcome",
       {{"FwpmProviderGetByKey0", 0}, {"FwpmTransactionAbort0", 9}},
       MigrationError::native("FwpmTransactionAbort0.public_absence", 9)},
      {"close replaces a pass",
       {{"FwpmEngineClose0", 6}},
       MigrationError::native("FwpmEngineClose0.public_absence", 6)},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root / "faults");
    for (const auto& [name, code] : c.faults) {
      ASSERT_TRUE(platform::set_injected_fault(root, name, code).ok());
    }
    auto checked = verify_wfp_namespace_absent();
    ASSERT_FALSE(checked.ok()) << c.what;
    EXPECT_EQ(checked.error(), c.expected) << c.what << ": " << checked.error().debug();
  }
  // No transaction is left open: a writer is not held off afterwards.
  std::filesystem::remove_all(root / "faults");
  add_root({guid(1, 2, 3, {}), 0});
}

}  // namespace
}  // namespace quorvan::migration
