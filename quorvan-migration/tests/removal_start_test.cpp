/*
 * Takes a journal through the opening steps of a removal, first as plain values and then in a
 * store on disk. The value test turns an acknowledged snapshot into drain data and attaches that
 * to a record which already holds a removal intent. The store test begins where its fixture ends,
 * with clean_gen2 entered and an intent recorded, and then records the pre-driver data and the
 * restart wait in that order. Refused calls are mixed in between the accepted ones, so the later
 * steps also show that a refusal did not block the way on.
 */
#include "quorvan_migration/removal_start.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/machine_root.hpp"
#include "quorvan_migration/install_journal.hpp"
#include "quorvan_migration/journal_rules.hpp"
#include "support/sample_records.hpp"
#include "support/temp_store_dir.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
using testing::digest;
using testing::id16;

Journal with_intent() {
  Journal j = *next_journal_record(testing::genesis_record(), JournalPhase::clean_gen2);
  j = *next_journal_record(j, JournalPhase::clean_gen2);
  j.schema = 2;
  // Sequence and boot are read from the record after it has advanced, so the intent names the
  // record that carries it. The values 50, 51 and 4 come back in the test's binding.
  j.removal =
      RemovalIntent{digest(50), id16(51), 4, 0, 0, j.sequence, j.boot, std::nullopt, std::nullopt};
  return j;
}

// The boot is a parameter because it decides the outcome later: the record's own boot is accepted,
// id16(99) is not.
AcknowledgedSnapshot snapshot_in(const Id16& boot) {
  AcknowledgedSnapshot s;
  s.driver = id16(70);
  s.recovery_epoch = id16(71);
  s.interrupt_ms = 10;
  s.loader = 1;
  s.lifecycle = 1;
  s.flag = true;
  s.boot = boot;
  return s;
}

TEST(RemovalStart, AnAcknowledgedDrainIsAttachedOnce) {
  const Journal p = with_intent();
  const AcknowledgedBinding binding{digest(50), id16(60), id16(51), 4};
  AcknowledgedSnapshot bad = snapshot_in(p.boot);
  // Status is the one field changed. The same snapshot without it converts below, so Evidence is
  // due to the status.
  bad.status = 1;
  auto refused = native_drain_from_acknowledgement(p.sequence, binding, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Evidence);

  auto drain = native_drain_from_acknowledgement(p.sequence, binding, snapshot_in(p.boot));
  ASSERT_TRUE(drain.ok());
  EXPECT_EQ(drain->schema, 2u);
  auto n = record_native_drain(p, *drain);
  ASSERT_TRUE(n.ok()) << n.error().debug();
  EXPECT_TRUE(check_journal_transition(p, *n).ok());
  EXPECT_EQ(n->removal->native_drain, *drain);

  // The same drain again (a later interrupt time is the same drain) changes nothing.
  NativeDrainData later = *drain;
  later.interrupt_ms = 20;
  later.original_intent_sequence = drain->original_intent_sequence;
  auto same = record_native_drain(*n, later);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *n);
  NativeDrainData other = *drain;
  // Loader goes from 1 to 2. Unlike the interrupt time, this makes it a different drain, and a
  // second one is refused.
  other.loader = 2;
  auto changed = record_native_drain(*n, other);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), MigrationError::Binding);

  // The conversion itself succeeds for a foreign boot; the mismatch is found when the drain is
  // recorded. Starting from p, which has no drain yet, rules out a clash with an earlier one.
  auto elsewhere = record_native_drain(
      p, *native_drain_from_acknowledgement(p.sequence, binding, snapshot_in(id16(99))));
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error(), MigrationError::Binding);
}

class RemovalStartStore : public testing::TempStoreDir {
 protected:
  void SetUp() override {
    TempStoreDir::SetUp();
    ::setenv(platform::kMachineRootVariable, root_.c_str(), 1);
    auto store = bootstrap_install_store(installation_, testing::genesis_record());
    ASSERT_TRUE(store.ok());
    store_.emplace(std::move(*store));
    // A copy, so it stays the predecessor record even when the store's tail moves on.
    const Journal current = store_->slots().ledger.tail;
    auto clean = enter_clean_gen2(current, binding_of(current), false);
    ASSERT_TRUE(clean.ok());
    ASSERT_TRUE(check_journal_successor(*store_, current, *clean).ok());
    ASSERT_TRUE(record_removal_intent(*store_, digest(50), 0).ok());
  }
  void TearDown() override {
    // The store is released while its directory and the root variable are still in place.
    store_.reset();
    ::unsetenv(platform::kMachineRootVariable);
    TempStoreDir::TearDown();
  }
  // Matches the installation and candidate of the fixture's store, so a test spoils one field to
  // get one refusal.
  DriverRemovalObservation observed(const Id16& boot) {
    return DriverRemovalObservation{testing::sample_package(), installation_,
                                    testing::genesis_record().candidate, boot};
  }
  const Journal& tail() { return store_->slots().ledger.tail; }

  const Id16 installation_ = id16(200);
  std::optional<ProtectedInstallStore> store_;
};

TEST_F(RemovalStartStore, PreDriverDataThenARestartWaitThatIsReArmedInANewBoot) {
  // Copied because tail() refers into the store, whose boot becomes id16(130) by the end.
  const Id16 boot = tail().boot;
  DriverRemovalObservation stranger = observed(boot);
  stranger.installation = id16(9);
  auto refused = record_pre_driver_retirement(*store_, stranger);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Binding);
  auto other_boot = record_pre_driver_retirement(*store_, observed(id16(99)));
  ASSERT_FALSE(other_boot.ok());
  EXPECT_EQ(other_boot.error().variant(), Variant::Journal);

  ASSERT_TRUE(record_pre_driver_retirement(*store_, observed(boot)).ok());
  ASSERT_TRUE(tail().removal->pre_driver_retirement.has_value());
  EXPECT_EQ(journal_retirement(tail())->stage, RetirementStage::disable_pending);
  // Repeating this step is an error, whereas repeating the same drain is accepted as no change.
  auto twice = record_pre_driver_retirement(*store_, observed(boot));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), MigrationError::Binding);

  ASSERT_TRUE(record_package_awaiting_restart(*store_, observed(boot)).ok());
  EXPECT_EQ(tail().phase, JournalPhase::await_restart);
  EXPECT_EQ(tail().restart_count, 1u);

  DriverRemovalObservation different = observed(id16(130));
  different.package->published_inf = "oem7.inf";
  auto mismatch = record_package_awaiting_restart(*store_, different);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), MigrationError::Binding);

  ASSERT_TRUE(record_package_awaiting_restart(*store_, observed(id16(130))).ok());
  EXPECT_EQ(tail().boot, id16(130));
  // The wait now counts from boot 130, so a restart out of that boot is the one still owed.
  EXPECT_EQ(tail().restart->previous_boot, id16(130));
  EXPECT_EQ(tail().restart_count, 1u);  // re-armed, not raised
}

}  // namespace
}  // namespace quorvan::migration
