#include "quorvan_migration/store/journal_continuation.hpp"

#include <gtest/gtest.h>

#include "quorvan_migration/store/journal_rules.hpp"
#include "support/sample_records.hpp"
#include "testing/required.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
using testing::id16;

Journal in_phase(JournalPhase phase) {
  auto j = next_journal_record(testing::genesis_record(), phase);
  quorvan::testing::required(j);
  return *j;
}

Journal awaiting(RestartResume resume) {
  Journal j = in_phase(JournalPhase::await_restart);
  j.restart = Restart{j.boot, resume, 1};
  j.restart_count = 1;
  j.baseline_restored = resume == RestartResume::verify_legacy;
  return j;
}

TEST(JournalContinuation, SameBootKeepsOrRepeatsThePhase) {
  const Journal pair = in_phase(JournalPhase::verify_pair);
  auto again = plan_resumed_journal(pair, pair.boot);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->phase, JournalPhase::verify_pair);
  EXPECT_EQ(again->sequence, pair.sequence + 1);
  EXPECT_EQ(again->boot, pair.boot);

  Journal rolled = in_phase(JournalPhase::rolled_back);
  rolled.baseline_restored = true;
  auto kept = plan_resumed_journal(rolled, rolled.boot);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, rolled);

  const Journal restore = in_phase(JournalPhase::restore_legacy);
  auto clean = plan_resumed_journal(restore, restore.boot);
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(clean->phase, JournalPhase::clean_gen2);

  const Journal waiting = awaiting(RestartResume::verify_driver);
  auto not_seen = plan_resumed_journal(waiting, waiting.boot);
  ASSERT_FALSE(not_seen.ok());
  EXPECT_EQ(not_seen.error().variant(), Variant::RestartNotObserved);
}

TEST(JournalContinuation, ANewBootResumesWhereTheRestartSaid) {
  const Id16 next_boot = id16(120);
  const Journal driver = awaiting(RestartResume::verify_driver);
  auto resumed = plan_resumed_journal(driver, next_boot);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->phase, JournalPhase::verify_driver);
  EXPECT_EQ(resumed->boot, next_boot);
  EXPECT_FALSE(resumed->restart.has_value());
  EXPECT_EQ(resumed->restart_count, 1u);
  EXPECT_TRUE(validate_journal_record(*resumed).ok());

  auto legacy = plan_resumed_journal(awaiting(RestartResume::verify_legacy), next_boot);
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(legacy->phase, JournalPhase::clean_gen2);
  EXPECT_TRUE(validate_journal_record(*legacy).ok());

  auto zero = plan_resumed_journal(in_phase(JournalPhase::verify_pair), Id16{});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), MigrationError::Evidence);
}

TEST(JournalContinuation, ABegunRetirementStaysInItsBoot) {
  const Journal retiring = testing::pre_driver_uninstall_record();
  auto same = plan_resumed_journal(retiring, retiring.boot);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, retiring);
  auto other = plan_resumed_journal(retiring, id16(120));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(),
            MigrationError::contract_absent("public_removal_requires_native_boot_producer"));
  Journal broken = retiring;
  broken.candidate = {};
  auto invalid = plan_resumed_journal(broken, retiring.boot);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().variant(), Variant::Journal);
}

}  // namespace
}  // namespace quorvan::migration
