// The registry model: keys that stay the keys a handle opened, volatile keys gone after a
// restart, the volatile-parent rule, and transactions that take back what they created.

#include "platform/model/registry.hpp"

#include <gtest/gtest.h>

#include "platform/win32_error.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

namespace reg = registry;

// ASSERT_ macros cannot be used in a function that returns a value, so a failed open is recorded
// with EXPECT_TRUE and the machine root is returned instead. The test then runs on but is already
// marked as failed. Callers construct their TemporaryMachine first.
RegistryKey software() {
  auto key = reg_open_key(RegistryKey::local_machine(), "SOFTWARE", reg::kOptionOpenLink,
                          reg::kKeyRead);
  EXPECT_TRUE(key.ok());
  return key.ok() ? key.value() : RegistryKey::local_machine();
}

TEST(RegistryModel, AHandleReachesOnlyTheKeyItOpened) {
  test::TemporaryMachine machine;
  auto made = reg_create_key(software(), "Product", reg::kOptionNonVolatile, reg::kKeyAllAccess,
                             nullptr);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value().disposition, reg::kCreatedNewKey);
  const std::vector<std::uint8_t> data = {1, 2, 3};
  ASSERT_TRUE(reg_set_value(made.value().key, "Value", reg::kRegBinary, data).ok());
  // Key names ignore case: "PRODUCT" opens the key made as "Product", which the disposition shows,
  // and the value written through the first handle is read back through the second as "value".
  auto again = reg_create_key(software(), "PRODUCT", reg::kOptionNonVolatile, reg::kKeyAllAccess,
                              nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().disposition, reg::kOpenedExistingKey);
  auto value = reg_query_value(again.value().key, "value");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value().type, reg::kRegBinary);
  EXPECT_EQ(value.value().data, data);
  auto info = reg_query_info_key(made.value().key);
  ASSERT_TRUE(info.ok());
  // Counted through the first handle, so the second create must have added neither a value nor a
  // subkey.
  EXPECT_EQ(info.value().values, 1u);
  EXPECT_EQ(info.value().subkeys, 0u);

  // The first handle stays open across the delete and the create that follows; without that
  // overlap the stale handle check below would prove nothing.
  ASSERT_TRUE(reg_delete_key(software(), "Product").ok());
  ASSERT_TRUE(reg_create_key(software(), "Product", reg::kOptionNonVolatile, reg::kKeyAllAccess,
                             nullptr)
                  .ok());
  // The old handle does not reach the new key of the same name.
  auto stale = reg_query_info_key(made.value().key);
  // A handle that looked its key up by name would succeed here and report the new, empty key.
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), win32::kKeyDeleted);
  // A name that was never created gives a different code from a deleted key behind an open handle.
  auto missing = reg_open_key(software(), "Other", reg::kOptionOpenLink, reg::kKeyRead);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), win32::kFileNotFound);
}

TEST(RegistryModel, VolatileKeysEndWithTheBoot) {
  test::TemporaryMachine machine;
  auto parent = reg_create_key(software(), "Product", reg::kOptionNonVolatile,
                               reg::kKeyAllAccess, nullptr);
  ASSERT_TRUE(parent.ok());
  auto witness = reg_create_key(parent.value().key, "Witness", reg::kOptionVolatile,
                                reg::kKeyAllAccess, nullptr);
  ASSERT_TRUE(witness.ok());
  // Only this direction is refused: the volatile Witness under the non-volatile Product was
  // accepted just above.
  auto stable_child = reg_create_key(witness.value().key, "Child", reg::kOptionNonVolatile,
                                     reg::kKeyAllAccess, nullptr);
  ASSERT_FALSE(stable_child.ok());
  EXPECT_EQ(stable_child.error(), win32::kChildMustBeVolatile);

  // Both handles are kept across the restart, so the checks below can tell a key that ended from
  // one that stayed.
  ASSERT_TRUE(simulate_restart(machine.root()).ok());
  auto gone = reg_open_key(parent.value().key, "Witness", reg::kOptionOpenLink, reg::kKeyRead);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), win32::kFileNotFound);
  // The handle opened before the restart fails too, not just the lookup by name.
  EXPECT_FALSE(reg_query_info_key(witness.value().key).ok());
  // The non-volatile parent survives the restart.
  auto info = reg_query_info_key(parent.value().key);
  ASSERT_TRUE(info.ok());
  // Witness was the only subkey, so the count falls from one to zero.
  EXPECT_EQ(info.value().subkeys, 0u);
}

TEST(RegistryModel, ARolledBackTransactionTakesBackItsKeys) {
  test::TemporaryMachine machine;
  {
    // The enclosing block sets the lifetime of both transactions: the second one is destroyed at
    // its closing brace, before the last check runs.
    auto tx = RegistryTransaction::create(5000);
    ASSERT_TRUE(tx.ok());
    auto made = tx.value().create_key(software(), "Probe", reg::kOptionNonVolatile,
                                      reg::kKeyAllAccess, nullptr);
    ASSERT_TRUE(made.ok());
    // The key is visible outside the transaction before the rollback, so the failed open
    // afterwards shows a removal and not a key that was never there.
    ASSERT_TRUE(reg_open_key(software(), "Probe", reg::kOptionOpenLink, reg::kKeyRead).ok());
    ASSERT_TRUE(tx.value().rollback().ok());
    EXPECT_FALSE(reg_open_key(software(), "Probe", reg::kOptionOpenLink, reg::kKeyRead).ok());
    // Dropped without a rollback: rolled back all the same.
    auto second = RegistryTransaction::create(5000);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second.value()
                    .create_key(software(), "Dropped", reg::kOptionNonVolatile,
                                reg::kKeyAllAccess, nullptr)
                    .ok());
  }
  EXPECT_FALSE(reg_open_key(software(), "Dropped", reg::kOptionOpenLink, reg::kKeyRead).ok());
}

TEST(RegistryModel, TheUsersHiveIsItsOwnAndAValueCanBeDeletedOnce) {
  test::TemporaryMachine machine;
  // The machine hive already has SOFTWARE and names ignore case, so a shared root would report an
  // existing key here.
  auto mine = reg_create_key(RegistryKey::current_user(), "Software", reg::kOptionNonVolatile,
                             reg::kKeyAllAccess, nullptr);
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine.value().disposition, reg::kCreatedNewKey) << "not the machine's SOFTWARE key";
  const std::vector<std::uint8_t> data = {7};
  ASSERT_TRUE(reg_set_value(mine.value().key, "Value", reg::kRegBinary, data).ok());
  EXPECT_FALSE(reg_query_value(software(), "Value").ok());
  ASSERT_TRUE(reg_delete_value(mine.value().key, "VALUE").ok());
  EXPECT_FALSE(reg_query_value(mine.value().key, "Value").ok());
  // Deleting is not idempotent: the first delete, spelled "VALUE", already removed it, so the
  // second reports that nothing was found.
  auto again = reg_delete_value(mine.value().key, "Value");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), win32::kFileNotFound);
}

}  // namespace
}  // namespace quorvan::platform
