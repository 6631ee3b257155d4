/*
 * Drives a fresh install's journal through its phases and checks which step is next, which record
 * is committed and which refusals leave the journal untouched. The store tests bootstrap a store
 * from a genesis record, move it on by a number of steps with ready evidence, and compare
 * current_journal before and after the call. Settling also needs the boot origin marker to hold
 * the store's anchor, so that fixture writes the marker once the steps are done. The forward tests
 * add a scripted continuation, which plays the boot, the observations and the failures a step
 * meets. Both fixtures use the temporary machine and the boot identity that SettleJournal sets up,
 * so this setup must run first.
 */
#include "quorvan_migration/recovery/resume_journal_steps.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "platform/model/registry.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "support/sample_records.hpp"
#include "support/scripted_continuation.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

// Step numbers follow the phases from quiesce as 0 to committed as 7. The two phases listed
// without a number are valid in a record but have no install step, so they are refused as a
// Transition.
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

  // A new genesis record is taken for each phase and only its phase is changed. It is validated
  // first, so a later refusal can only be about the missing step and not about a malformed record.
  for (const auto& c : cases) {
    Journal record = testing::genesis_record();
    record.phase = c.phase;
    SCOPED_TRACE(static_cast<int>(c.phase));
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
  // The upgrade is given a backup digest and passes validation, which leaves its origin as the
  // only ground for refusal.
  Journal upgrade = testing::genesis_record();
  upgrade.origin = JournalOrigin::normal_v1;
  upgrade.backup = Digest32{};
  upgrade.backup->fill(9);
  ASSERT_TRUE(validate_journal_record(upgrade).ok());
  auto refused = install_step_kind(upgrade);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::plain(Variant::UnsupportedOrigin));
  // A record that fails validation is refused with the validator's own error, so callers see the
  // same reason from both functions.
  Journal broken = testing::genesis_record();
  broken.schema = 7;
  auto invalid = install_step_kind(broken);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), validate_journal_record(broken).error());
}

// Every pair of steps 0 to 7 and observations 0 to 9 is tried. Step 2 fits observation 5 and no
// other, step 6 fits 0 and 1, and step 7 fits none.
TEST(InstallStepKind, OnlyTheStepsOwnObservationFitsIt) {
  const std::uint32_t required[] = {3, 4, 5, 6, 7, 8};
  for (std::uint32_t step = 0; step < 8; ++step) {
    for (std::uint32_t observed = 0; observed < 10; ++observed) {
      // The test of step < 6 comes first because the table has six entries; steps 6 and 7 must not
      // index it.
      const bool fits = step < 6 ? observed == required[step] : step == 6 && observed <= 1;
      EXPECT_EQ(observation_fits_step(step, observed), fits) << step << " " << observed;
    }
  }
}

// The name is compared exactly, with no folding of case and no tolerance in length.
TEST(ClientTransactionName, IsThePrefixAndThirtyTwoLowerCaseHexDigits) {
  const std::string digits = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_client_transaction_name("Gen2-Client-Transaction-" + digits));
  std::string upper = digits;
  upper[5] = 'F';
  // In order: an upper-case digit, 31 digits, 33 digits, a prefix with its last letter changed, a
  // prefix in lower case, a last digit "g" that is not hexadecimal, and the empty name.
  for (const std::string& name :
       {"Gen2-Client-Transaction-" + upper, "Gen2-Client-Transaction-" + digits.substr(1),
        "Gen2-Client-Transaction-" + digits + "0", "Gen2-Client-Transactiom-" + digits,
        "gen2-Client-Transaction-" + digits,
        "Gen2-Client-Transaction-" + digits.substr(0, 31) + "g", std::string()}) {
    EXPECT_FALSE(is_client_transaction_name(name)) << name;
  }
}

// A store whose journal was written in `boot` and moved on by `steps` install steps, and whose
// boot origin marker holds its anchor.
class SettleJournal : public ::testing::Test {
 protected:
  // The witness is made before any store, since boot_ is what the tests take as this boot, and an
  // earlier boot is made from it by flipping one bit.
  void SetUp() override {
    auto witness = ensure_boot_witness(true);
    ASSERT_TRUE(witness.ok()) << witness.error().debug();
    boot_ = boot_identity_bytes(witness.value().identity());
  }
  // `steps` counts from the genesis record at quiesce: 1 gives install_driver, and 2 gives
  // await_restart, because the evidence of the second step is replaced below. `boot` is the boot
  // that both the journal and the evidence claim, which need not be the current one.
  ProtectedInstallStore store_at(const Id16& boot, std::size_t steps) {
    Journal genesis = testing::genesis_record();
    genesis.boot = boot;
    auto store = bootstrap_install_store(testing::id16(200), genesis);
    quorvan::testing::required(store);
    auto evidence = testing::install_evidence(boot);
    // The driver step asks for a restart.
    evidence[1] = evidence::DriverInstalled{true, true};
    testing::advance_install_steps(store.value(), evidence, steps);
    // The anchor is taken from the store after its steps, and the marker is cut to nothing before
    // it is written, so the marker holds this store's anchor and no trace of an earlier one.
    auto anchor = derive_store_anchor(store.value());
    quorvan::testing::required(anchor);
    // The stream is a temporary, so the file is closed at the end of the statement and complete
    // before it is described and read.
    std::ofstream(marker(), std::ios::binary | std::ios::trunc) << anchor.value();
    // An EXPECT, because an ASSERT returns without a value and cannot stand in a function that
    // hands back a store.
    EXPECT_TRUE(quorvan::testing::describe_as_product(marker()));
    return std::move(store.value());
  }
  std::filesystem::path marker() const {
    return machine_.root() / "ProgramData" / "Quorvan" / "Installer-Gen2" /
           std::string(kBootOriginMarker);
  }

  test::TemporaryMachine machine_;
  Id16 boot_{};
};

// After one step the journal is at install_driver in the current boot, so the action is 1, the
// same number install_step_kind gives that phase. The record handed back must also be the one that
// was stored.
TEST_F(SettleJournal, CommitsTheRecordOfThisBootAndSaysWhatComesNext) {
  auto store = store_at(boot_, 1);
  const Journal before = current_journal(store);
  ASSERT_EQ(before.phase, JournalPhase::install_driver);
  auto settled = settle_journal_for_boot(store);
  ASSERT_TRUE(settled.ok()) << settled.error().debug();
  EXPECT_EQ(settled->action, 1u);
  EXPECT_EQ(settled->record.boot, boot_);
  EXPECT_EQ(settled->record, current_journal(store));
  // What is stored is what a reopened store reads.
  auto checkpoint = load_store_checkpoint(store);
  ASSERT_TRUE(checkpoint.ok());
  EXPECT_EQ(current_journal(store), settled->record);
}

// The restart has not happened while the boot is the same, so settling answers 14 and writes
// nothing: the record, its sequence included, stays equal.
TEST_F(SettleJournal, AJournalAwaitingTheRestartInThisBootIsLeftAsItIs) {
  auto store = store_at(boot_, 2);
  const Journal before = current_journal(store);
  ASSERT_EQ(before.phase, JournalPhase::await_restart);
  auto settled = settle_journal_for_boot(store);
  ASSERT_TRUE(settled.ok()) << settled.error().debug();
  EXPECT_EQ(settled->action, 14u);
  EXPECT_EQ(settled->record, before);
  EXPECT_EQ(current_journal(store), before);
}

// Here the journal's boot differs by one bit, which is how the awaited restart shows. The record
// moves to this boot with a higher sequence, and the action is that of its new phase and no longer
// 14.
TEST_F(SettleJournal, AJournalAwaitingTheRestartOfAnEarlierBootMovesIntoThisOne) {
  Id16 earlier = boot_;
  earlier[0] ^= 1;
  auto store = store_at(earlier, 2);
  const Journal before = current_journal(store);
  auto settled = settle_journal_for_boot(store);
  ASSERT_TRUE(settled.ok()) << settled.error().debug();
  EXPECT_EQ(settled->record.boot, boot_);
  EXPECT_GT(settled->record.sequence, before.sequence);
  EXPECT_EQ(settled->action, resume_action_of(settled->record.phase));
  EXPECT_NE(settled->action, 14u);
  EXPECT_EQ(current_journal(store), settled->record);
}

// The first journal is at install_driver, which awaits no restart, so a changed boot is refused.
// The second is of this boot, but its marker no longer matches. In both the journal must read as
// before.
TEST_F(SettleJournal, RefusesBeforeCommittingAnything) {
  Id16 earlier = boot_;
  earlier[0] ^= 1;
  {
    auto store = store_at(earlier, 1);
    const Journal before = current_journal(store);
    auto refused = settle_journal_for_boot(store);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), MigrationError::plain(Variant::RestartNotObserved));
    EXPECT_EQ(current_journal(store), before);
  }
  // The first store went out of scope with its block, and its folder is cleared, so the second one
  // is bootstrapped from nothing.
  std::filesystem::remove_all(machine_.root() / "ProgramData" / "Quorvan" / "Installer-Gen2");
  auto store = store_at(boot_, 1);
  const Journal before = current_journal(store);
  // One more byte after the anchor is enough: the marker has to match it exactly.
  std::ofstream(marker(), std::ios::binary | std::ios::app) << "\n";
  auto refused = settle_journal_for_boot(store);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Binding);
  EXPECT_EQ(current_journal(store), before);
}

// A fresh install's store in this boot moved on by `steps` install steps, and a continuation
// whose witness reads that boot and whose checks answer as every install check accepts.
class ForwardStep : public SettleJournal {
 protected:
  // The base runs first because it fills boot_, from which both the continuation and its
  // observation are made.
  void SetUp() override {
    SettleJournal::SetUp();
    continuation_.emplace(boot_);
    continuation_->observation = testing::accepted_observation(boot_);
    continuation_->preferences = {true, true, true};
  }
  // Unlike store_at, this keeps the evidence as it comes, so two steps lead to verify_driver and
  // not to await_restart. It writes no marker.
  ProtectedInstallStore store_after(std::size_t steps,
                                    JournalOrigin origin = JournalOrigin::fresh) {
    Journal genesis = testing::genesis_record();
    genesis.boot = boot_;
    genesis.origin = origin;
    // A record of another origin carries a backup digest, as the valid upgrade record in the
    // InstallStepKind tests does.
    if (origin != JournalOrigin::fresh) genesis.backup = testing::digest(9);
    auto store = bootstrap_install_store(testing::id16(200), genesis);
    quorvan::testing::required(store);
    const auto evidence = testing::install_evidence(boot_);
    testing::advance_install_steps(store.value(), evidence, steps);
    return std::move(store.value());
  }
  Digest32 candidate(const ProtectedInstallStore& store) const {
    return current_journal(store).candidate;
  }

  // Optional because it is built from a boot that is known only once SetUp has run.
  std::optional<testing::ScriptedContinuation> continuation_;
};

// Each call moves one phase and adds one to the sequence. The answer is the number of the phase
// reached: verify_driver answers 4, and the journal's phase then has the value 4 too.
TEST_F(ForwardStep, MovesAFreshInstallOnePhaseAtATimeUpToCommitted) {
  auto store = store_after(2);  // verify_driver
  // pair_checked is the flag the continuation saw with its pair observation: false while only the
  // driver is verified, true for the whole pair, and none for phases that do not observe the pair.
  const struct {
    JournalPhase from;
    std::uint32_t answer;
    std::optional<bool> pair_checked;
  } steps[] = {
      {JournalPhase::verify_driver, 4, false}, {JournalPhase::install_components, 5, {}},
      {JournalPhase::verify_pair, 6, true},    {JournalPhase::migrate_preferences, 7, {}},
      {JournalPhase::reconcile_policy, 8, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.from));
    const Journal before = current_journal(store);
    ASSERT_EQ(before.phase, step.from);
    // Cleared before each step, or the value of an earlier phase would pass for one seen in this
    // phase.
    continuation_->observed_pair.reset();
    auto answer = advance_fresh_install_step(store, *continuation_, candidate(store));
    ASSERT_TRUE(answer.ok()) << answer.error().debug();
    EXPECT_EQ(answer.value(), step.answer);
    EXPECT_EQ(static_cast<std::uint32_t>(current_journal(store).phase), step.answer);
    EXPECT_EQ(current_journal(store).sequence, before.sequence + 1);
    EXPECT_EQ(continuation_->observed_pair, step.pair_checked);
    // The handoff was last proved on the record the step started from.
    ASSERT_TRUE(continuation_->handoff.has_value());
    // The sequence is the one before the commit: the binding is proved on the record the step
    // reads, not on the one it writes.
    EXPECT_EQ(continuation_->handoff->sequence, before.sequence);
    EXPECT_EQ(continuation_->handoff->installation, store.installation());
    EXPECT_EQ(continuation_->handoff->boot, boot_);
  }
  const Journal committed = current_journal(store);
  // Committed is the end of this path. A further step is refused for want of a terminal handoff,
  // and the journal stays as it was.
  auto terminal = advance_fresh_install_step(store, *continuation_, candidate(store));
  ASSERT_FALSE(terminal.ok());
  EXPECT_EQ(terminal.error(),
            MigrationError::contract_absent(std::string(kTerminalRequiresHandoff)));
  EXPECT_EQ(current_journal(store), committed);
}

// The driver step commits await_restart and answers 14, the same number settling gives a journal
// that waits. The second call meets its own waiting record in the same boot.
TEST_F(ForwardStep, ADriverStepThatNeedsARestartAwaitsItAndThenAnswersFourteen) {
  auto store = store_after(1);  // install_driver
  continuation_->restart_required = true;
  auto answer = advance_fresh_install_step(store, *continuation_, candidate(store));
  ASSERT_TRUE(answer.ok()) << answer.error().debug();
  EXPECT_EQ(answer.value(), 14u);
  const Journal waiting = current_journal(store);
  ASSERT_EQ(waiting.phase, JournalPhase::await_restart);
  auto again = advance_fresh_install_step(store, *continuation_, candidate(store));
  ASSERT_TRUE(again.ok()) << again.error().debug();
  EXPECT_EQ(again.value(), 14u);
  EXPECT_EQ(current_journal(store), waiting) << "nothing more is committed in the same boot";
}

// Each case starts from good values and spoils one, so the refusal can be traced to it. The
// journal is compared as a whole afterwards.
TEST_F(ForwardStep, RefusesBeforeCommittingAnything) {
  Id16 other_boot = boot_;
  other_boot[3] ^= 1;
  PairObservation not_installed = testing::accepted_observation(boot_);
  not_installed.installed_id = Id16{};
  PairObservation rejected = testing::accepted_observation(boot_);
  rejected.abi = 4;
  const struct {
    std::string_view what;
    // It is given both the continuation and the expected candidate, because some cases spoil what
    // the machine answers and others what the caller asks for.
    std::function<void(testing::ScriptedContinuation&, Digest32&)> arrange;
    JournalOrigin origin;
    MigrationError refusal;
    bool observed;  // the phase's check ran
  } cases[] = {
      {"another candidate", [](auto&, Digest32& expected) { expected[0] ^= 1; },
       JournalOrigin::fresh, MigrationError::Binding, false},
      {"no candidate", [](auto&, Digest32& expected) { expected = Digest32{}; },
       JournalOrigin::fresh, MigrationError::Binding, false},
      {"an upgrade of an earlier product", [](auto&, Digest32&) {}, JournalOrigin::normal_v1,
       MigrationError::plain(Variant::UnsupportedOrigin), false},
      {"a restart since the journal",
       [&](testing::ScriptedContinuation& c, Digest32&) {
         // The whole continuation is replaced, so the accepted observation is lost with it. That
         // does no harm, as the changed boot is refused before an observation is asked for.
         c = testing::ScriptedContinuation(other_boot);
       },
       JournalOrigin::fresh, MigrationError::plain(Variant::RestartNotObserved), false},
      {"a failing check",
       [](testing::ScriptedContinuation& c, Digest32&) {
         // The check itself fails here, so its error is passed on unchanged and no observation is
         // recorded.
         c.check_failure = MigrationError::contract_absent("check");
       },
       JournalOrigin::fresh, MigrationError::contract_absent("check"), false},
      {"a driver not installed",
       [&](testing::ScriptedContinuation& c, Digest32&) { c.observation = not_installed; },
       JournalOrigin::fresh, MigrationError::plain(Variant::UnsupportedPair), true},
      {"an observation the journal does not accept",
       [&](testing::ScriptedContinuation& c, Digest32&) { c.observation = rejected; },
       JournalOrigin::fresh, MigrationError::Evidence, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case bootstraps its own store, so the folder of the previous one has to go first; that
    // store was closed at the end of its turn of the loop.
    std::filesystem::remove_all(machine_.root() / "ProgramData" / "Quorvan" / "Installer-Gen2");
    // verify_driver; an upgrade's record stays at its first one.
    auto store = store_after(c.origin == JournalOrigin::fresh ? 2 : 0, c.origin);
    const Journal before = current_journal(store);
    // A local continuation, so a failure or an observation set by one case does not reach the
    // next.
    testing::ScriptedContinuation continuation(boot_);
    continuation.observation = testing::accepted_observation(boot_);
    Digest32 expected = candidate(store);
    c.arrange(continuation, expected);
    auto refused = advance_fresh_install_step(store, continuation, expected);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.refusal) << refused.error().debug();
    // Tells the two kinds of refusal apart: the candidate, origin and boot are judged before the
    // machine is observed, while a missing driver or an unacceptable observation is found only
    // afterwards.
    EXPECT_EQ(continuation.observed_pair.has_value(), c.observed);
    EXPECT_EQ(current_journal(store), before);
  }
}

// A binding is installation, candidate, transaction, boot and sequence. Against an unchanged store
// it passes; after that one part at a time is changed.
TEST_F(ForwardStep, TheBindingRecheckNamesWhatChanged) {
  auto store = store_after(2);
  const Journal journal = current_journal(store);
  const ContinuationBinding binding{store.installation(), journal.candidate, journal.transaction,
                                    journal.boot, journal.sequence};
  ASSERT_TRUE(recheck_install_step_binding(store, *continuation_, binding).ok());
  // One behind the journal's sequence, as if another record had been committed since the binding
  // was taken.
  ContinuationBinding older = binding;
  older.sequence -= 1;
  auto moved = recheck_install_step_binding(store, *continuation_, older);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), MigrationError::Binding);
  ContinuationBinding elsewhere = binding;
  elsewhere.installation[0] ^= 1;
  auto other = recheck_install_step_binding(store, *continuation_, elsewhere);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), MigrationError::Binding);
  // The store and the binding still agree with each other here; only the continuation reports
  // another boot. That is named as a restart and not as a wrong binding.
  Id16 later = boot_;
  later[0] ^= 1;
  testing::ScriptedContinuation restarted(later);
  auto restart = recheck_install_step_binding(store, restarted, binding);
  ASSERT_FALSE(restart.ok());
  EXPECT_EQ(restart.error(), MigrationError::plain(Variant::RestartNotObserved));
}

}  // namespace
}  // namespace quorvan::migration
