/*
 * Checks three decisions that need no store: which step number a journal record asks for, which
 * observation numbers fit a step, and which strings are client transaction names. Record cases
 * begin with the genesis record and alter it, and the expected error tells a refused phase, a
 * refused origin and an invalid record apart.
 */
#include "quorvan_migration/resume_journal_steps.hpp"

#include <gtest/gtest.h>

#include "quorvan_migration/journal_rules.hpp"
#include "support/sample_records.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

TEST(InstallStepKind, EachPhaseOfAFreshInstallAsksForItsStep) {
  struct Case {
    JournalPhase phase;
    std::optional<std::uint32_t> kind;  // none: Transition
  };
  // Phases after committed that a fresh record without removal data can be in.
  const Case cases[] = {
      {JournalPhase::quiesce, 0},          {JournalPhase::install_driver, 1},
      {JournalPhase::verify_driver, 2},    {JournalPhase::install_components, 3},
      {JournalPhase::verify_pair, 4},      {JournalPhase::migrate_preferences, 5},
      {JournalPhase::reconcile_policy, 6}, {JournalPhase::committed, 7},
      {JournalPhase::clean_gen2, {}},      {JournalPhase::restore_legacy, {}},
  };

  for (const auto& c : cases) {
    Journal record = testing::genesis_record();
    record.phase = c.phase;
    SCOPED_TRACE(static_cast<int>(c.phase));
    // An invalid record would return its validation error, so validity is settled first and
    // Transition can then only come from the phase.
    ASSERT_TRUE(validate_journal_record(record).ok());
    auto kind = install_step_kind(record);
    if (c.kind) {
      ASSERT_TRUE(kind.ok()) << kind.error().debug();
      EXPECT_EQ(kind.value(), *c.kind);
    } else {
      ASSERT_FALSE(kind.ok());
      EXPECT_EQ(kind.error(), MigrationError::plain(Variant::Transition));
    }
  }
  Journal upgrade = testing::genesis_record();
  upgrade.origin = JournalOrigin::normal_v1;
  upgrade.backup = Digest32{};
  upgrade.backup->fill(9);
  // Valid despite the new origin, so the refusal below is about the origin itself.
  ASSERT_TRUE(validate_journal_record(upgrade).ok());
  auto refused = install_step_kind(upgrade);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::plain(Variant::UnsupportedOrigin));
  Journal broken = testing::genesis_record();
  broken.schema = 7;
  auto invalid = install_step_kind(broken);
  ASSERT_FALSE(invalid.ok());
  // The validator's own error is passed on unchanged.
  EXPECT_EQ(invalid.error(), validate_journal_record(broken).error());
}

TEST(InstallStepKind, OnlyTheStepsOwnObservationFitsIt) {
  const std::uint32_t required[] = {3, 4, 5, 6, 7, 8};
  for (std::uint32_t step = 0; step < 8; ++step) {
    for (std::uint32_t observed = 0; observed < 10; ++observed) {
      // Steps 0 to 5 take exactly step + 3, so step 2 takes 5 and nothing else. Step 6 takes 0 or
      // 1, and step 7 takes none.
      const bool fits = step < 6 ? observed == required[step] : step == 6 && observed <= 1;
      EXPECT_EQ(observation_fits_step(step, observed), fits) << step << " " << observed;
    }
  }
}

TEST(ClientTransactionName, IsThePrefixAndThirtyTwoLowerCaseHexDigits) {
  const std::string digits = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_client_transaction_name("Gen2-Client-Transaction-" + digits));
  std::string upper = digits;
  // Still a hex digit, so this name fails on letter case alone.
  upper[5] = 'F';
  for (const std::string& name :
       {"Gen2-Client-Transaction-" + upper, "Gen2-Client-Transaction-" + digits.substr(1),
        "Gen2-Client-Transaction-" + digits + "0", "Gen2-Client-Transactiom-" + digits,
        "gen2-Client-Transaction-" + digits,
        "Gen2-Client-Transaction-" + digits.substr(0, 31) + "g", std::string()}) {
    EXPECT_FALSE(is_client_transaction_name(name)) << name;
  }
}

}  // namespace
}  // namespace quorvan::migration
