/*
 * Drives an install through its journal phases against a scripted continuation and checks where
 * the drive stops, how many steps it took and what it proved. Each test bootstraps a store from
 * the genesis record on a temporary machine and hands it over to the drive. The script supplies
 * the evidence for each phase, counts steps and closes, and records the handoff used in the final
 * proof. The last test leaves the drive out and asks for each phase's evidence directly.
 */
#include "quorvan_migration/recovery/install_continuation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "quorvan_migration/store/install_journal.hpp"
#include "support/sample_records.hpp"
#include "support/scripted_continuation.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
using testing::ScriptedContinuation;

class InstallContinuationTest : public ::testing::Test {
 protected:
  // The skip returns from here before a machine exists, and the test body then does not run, so
  // the tests may rely on machine_ being set.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installing program runs elevated";
    machine_.emplace();
  }
  // Needs machine_ to be in place. The store is moved out to the caller, because the drive takes
  // ownership of it.
  ProtectedInstallStore store() {
    auto opened = bootstrap_install_store(testing::id16(200), testing::genesis_record());
    quorvan::testing::required(opened);
    return std::move(opened.value());
  }
  // The same record bootstraps the store, so this candidate and boot agree with the journal unless
  // a test alters them.
  Digest32 trusted() const { return testing::genesis_record().candidate; }
  Id16 boot() const { return testing::genesis_record().boot; }

  std::optional<test::TemporaryMachine> machine_;
};

TEST_F(InstallContinuationTest, AnInstallIsDrivenToCommittedAndProved) {
  ScriptedContinuation continuation(boot());
  auto phase = continue_install_to_commit(store(), continuation, trusted());
  ASSERT_TRUE(phase.ok()) << phase.error().debug();
  EXPECT_EQ(phase.value(), JournalPhase::committed);
  EXPECT_EQ(continuation.steps, 7);  // one step per phase from quiesce to reconcile_policy
  // The continuation is closed exactly once, both here and in the failing cases below, even when
  // the closing itself is what fails.
  EXPECT_EQ(continuation.closes, 1);
  ASSERT_TRUE(continuation.handoff);
  EXPECT_EQ(continuation.handoff->installation, testing::id16(200));
  EXPECT_EQ(continuation.handoff->candidate, trusted());
  // The check made after commit must be given the very handoff that was sent, not one put together
  // again.
  EXPECT_EQ(continuation.committed_check, continuation.handoff);

  // Already committed: no step runs, the proof does.
  ScriptedContinuation again(boot());
  auto reopened = open_install_store();
  ASSERT_TRUE(reopened.ok()) << reopened.error().debug();
  // The first drive consumed its store, so the committed state is read back from the machine and
  // not carried over in memory.
  auto done = continue_install_to_commit(std::move(reopened.value()), again, trusted());
  ASSERT_TRUE(done.ok()) << done.error().debug();
  EXPECT_EQ(again.steps, 0);
  EXPECT_TRUE(again.handoff);
}

TEST_F(InstallContinuationTest, ARestartNowRequiredEndsTheDriveAtOnce) {
  ScriptedContinuation continuation(boot());
  // The original is copied before it is replaced. The new function falls back to this copy;
  // calling the member instead would make it call itself without end.
  const auto plain = continuation.next_evidence;
  continuation.next_evidence = [plain](const Journal& current) -> JournalEvidence {
    if (current.phase == JournalPhase::install_driver) return evidence::DriverInstalled{true, true};
    return plain(current);
  };
  auto phase = continue_install_to_commit(store(), continuation, trusted());
  ASSERT_TRUE(phase.ok()) << phase.error().debug();
  EXPECT_EQ(phase.value(), JournalPhase::await_restart);
  // The two steps are quiesce and install_driver. The evidence says that a restart is required, so
  // the drive stops at await_restart and returns success with no handoff.
  EXPECT_EQ(continuation.steps, 2);
  EXPECT_FALSE(continuation.handoff);
}

TEST_F(InstallContinuationTest, RefusalsOfTheDrive) {
  struct Case {
    const char* what;
    std::function<void(ScriptedContinuation&, Digest32&)> set;
    MigrationError error;
    int steps;
  };
  // The step counts tell when each refusal comes. An answer that never leads to committed is given
  // up after 16 steps, and one outside the phases after the first. A wrong candidate and a failed
  // close surface only after all 7 phases have run.
  const Case cases[] = {
      {"never committed", [](auto& c, auto&) { c.answer = 3; }, MigrationError::plain(Variant::Transition),
       16},
      {"outside the phases", [](auto& c, auto&) { c.answer = 15; },
       MigrationError::plain(Variant::Transition), 1},
      {"another candidate", [](auto&, auto& t) { t[0] ^= 1; }, MigrationError::Binding, 7},
      {"closing fails", [](auto& c, auto&) { c.close_fails = true; },
       MigrationError::plain(Variant::PendingOperation), 7},
  };
  for (const auto& c : cases) {
    machine_.reset();
    machine_.emplace();  // a store of its own per case
    ScriptedContinuation continuation(boot());
    // Only this copy is altered. The store still holds the genesis candidate, so flipping one bit
    // makes the two disagree.
    Digest32 candidate = trusted();
    c.set(continuation, candidate);
    auto phase = continue_install_to_commit(store(), continuation, candidate);
    ASSERT_FALSE(phase.ok()) << c.what;
    EXPECT_EQ(phase.error(), c.error) << c.what << ": " << phase.error().debug();
    EXPECT_EQ(continuation.steps, c.steps) << c.what;
    EXPECT_EQ(continuation.closes, 1) << c.what;
  }
}

TEST_F(InstallContinuationTest, ARestartBeforeTheProofIsNotObserved) {
  // One bit separates this boot from the one in the journal. The drive must notice that the boot
  // changed although no restart was awaited, and must not report the install as committed.
  Id16 other = boot();
  other[0] ^= 1;
  ScriptedContinuation continuation(other);
  auto phase = continue_install_to_commit(store(), continuation, trusted());
  ASSERT_FALSE(phase.ok());
  EXPECT_EQ(phase.error(), MigrationError::plain(Variant::RestartNotObserved));
}

// After quiesce each phase's evidence is its check's result, as the journal's step expects it.
TEST_F(InstallContinuationTest, EachPhaseIsProvedByItsOwnCheck) {
  auto opened = store();
  ScriptedContinuation continuation(boot());
  // These values are set apart from the usual ones so that they can be recognised in the evidence:
  // 77 marks the observation, and the middle preference is false so that a changed order or a
  // constant would show.
  continuation.restart_required = true;
  continuation.observation.marker = 77;
  continuation.preferences = {true, false, true};
  // A refusal is recorded here and an empty evidence returned, so each caller still has to check
  // which alternative it holds.
  auto proved = [&](JournalPhase phase) {
    auto evidence = collect_phase_evidence(continuation, opened, phase);
    EXPECT_TRUE(evidence.ok()) << static_cast<int>(phase);
    return evidence.ok() ? evidence.value() : JournalEvidence{};
  };
  auto driver = proved(JournalPhase::install_driver);
  ASSERT_TRUE(std::holds_alternative<evidence::DriverInstalled>(driver));
  EXPECT_TRUE(std::get<evidence::DriverInstalled>(driver).installed);
  EXPECT_TRUE(std::get<evidence::DriverInstalled>(driver).restart_required);
  auto driver_only = proved(JournalPhase::verify_driver);
  ASSERT_TRUE(std::holds_alternative<evidence::DriverVerified>(driver_only));
  EXPECT_EQ(std::get<evidence::DriverVerified>(driver_only).observation.marker, 77u);
  // Verifying the driver observes the driver alone. Only verify_pair asks for the pair, and a pair
  // check this early would come before the components are installed.
  EXPECT_EQ(continuation.observed_pair, false);
  auto components = proved(JournalPhase::install_components);
  ASSERT_TRUE(std::holds_alternative<evidence::ComponentsInstalled>(components));
  EXPECT_TRUE(std::get<evidence::ComponentsInstalled>(components).installed);
  auto pair = proved(JournalPhase::verify_pair);
  ASSERT_TRUE(std::holds_alternative<evidence::PairVerified>(pair));
  EXPECT_EQ(continuation.observed_pair, true);
  auto preferences = proved(JournalPhase::migrate_preferences);
  ASSERT_TRUE(std::holds_alternative<evidence::PreferencesMigrated>(preferences));
  EXPECT_EQ(std::get<evidence::PreferencesMigrated>(preferences).facts,
            (std::array<bool, 3>{true, false, true}));
  auto policy = proved(JournalPhase::reconcile_policy);
  ASSERT_TRUE(std::holds_alternative<evidence::PolicyReconciled>(policy));
  // Policy evidence carries a fresh observation beside its four facts, so it can be tied to the
  // machine it was taken from.
  EXPECT_EQ(std::get<evidence::PolicyReconciled>(policy).observation.marker, 77u);
  EXPECT_EQ(std::get<evidence::PolicyReconciled>(policy).facts,
            (std::array<bool, 4>{true, true, true, true}));

  // Nothing to prove at or after "committed", nor while a restart is awaited.
  for (JournalPhase phase :
       {JournalPhase::await_restart, JournalPhase::committed, JournalPhase::clean_gen2}) {
    // These phases are refused with Transition even though every scripted check would succeed, so
    // the refusal comes from the phase itself.
    auto none = collect_phase_evidence(continuation, opened, phase);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), MigrationError::plain(Variant::Transition));
  }
  // A check's refusal is the evidence's.
  continuation.check_failure = MigrationError::plain(Variant::UnsupportedPair);
  // The failure stays set through the loop, so all six phases proved above must pass the error on
  // unchanged and not replace it with one of their own.
  for (JournalPhase phase : {JournalPhase::install_driver, JournalPhase::verify_driver,
                             JournalPhase::install_components, JournalPhase::verify_pair,
                             JournalPhase::migrate_preferences, JournalPhase::reconcile_policy}) {
    auto refused = collect_phase_evidence(continuation, opened, phase);
    ASSERT_FALSE(refused.ok()) << static_cast<int>(phase);
    EXPECT_EQ(refused.error(), *continuation.check_failure);
  }
}

}  // namespace
}  // namespace quorvan::migration
