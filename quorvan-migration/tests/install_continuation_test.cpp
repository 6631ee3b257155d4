/*
 * Drives continue_install_to_commit on a temporary machine, with a scripted continuation standing
 * in for the real steps. The script takes each step from the store's journal tail and counts calls
 * and keeps bindings, which the tests compare with the phase or error that comes back. Changing
 * its hooks gives the restart, refusal and closing cases.
 */
#include "quorvan_migration/install_continuation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "quorvan_migration/install_journal.hpp"
#include "support/sample_records.hpp"
#include "testing/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

// A continuation of the test's own: each step appends the next install evidence, as the
// recovery tool's step does after its own checks.
class ScriptedContinuation : public InstallContinuation {
 public:
  explicit ScriptedContinuation(Id16 boot) : boot_(boot) {}

  base::Result<std::uint32_t, MigrationError> advance(ProtectedInstallStore& store,
                                                      const Digest32&) override {
    ++steps;
    // A fixed answer is given without touching the journal, so the install makes no progress while
    // the drive hears a phase number.
    if (answer) return *answer;
    const Journal current = store.slots().ledger.tail;
    JournalEvidence evidence = next_evidence(current);
    auto next = advance_install_journal(current, binding_of(current), evidence);
    if (!next.ok()) return base::fail(next.error());
    if (auto ok = check_journal_successor(store, current, *next); !ok.ok()) {
      return base::fail(ok.error());
    }
    // A restart is told by its own answer and not by the phase's number.
    if (next->phase == JournalPhase::await_restart) return kRestartRequiredAnswer;
    return static_cast<std::uint32_t>(next->phase);
  }
  base::Result<Id16, MigrationError> recheck_boot() override { return boot_; }
  base::Result<void, MigrationError> verify_handoff_binding(
      const ContinuationBinding& binding) override {
    handoff = binding;
    return {};
  }
  base::Result<void, MigrationError> close() override {
    ++closes;
    if (close_fails) return base::fail(MigrationError::Persistence);
    return {};
  }
  base::Result<JournalPhase, MigrationError> verify_committed(
      const ContinuationBinding& binding) override {
    committed_check = binding;
    return JournalPhase::committed;
  }

  std::function<JournalEvidence(const Journal&)> next_evidence = [](const Journal& current) {
    const auto all = testing::install_evidence(current.boot);
    const auto phase = static_cast<std::size_t>(current.phase);
    // quiesce, install_driver, then one per phase from verify_driver on.
    return all[phase < 2 ? phase : phase - 1];
  };
  std::optional<std::uint32_t> answer;
  bool close_fails = false;
  int steps = 0;
  int closes = 0;
  std::optional<ContinuationBinding> handoff;
  std::optional<ContinuationBinding> committed_check;

 private:
  Id16 boot_;
};

class InstallContinuationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves machine_ empty, and the test body doesn't run.
    if (::geteuid() != 0) GTEST_SKIP() << "the installing program runs elevated";
    machine_.emplace();
  }
  ProtectedInstallStore store() {
    // Starts a new store under installation 200. The test that needs the same store again uses
    // open_install_store.
    auto opened = bootstrap_install_store(testing::id16(200), testing::genesis_record());
    EXPECT_TRUE(opened.ok());
    return std::move(opened.value());
  }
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
  EXPECT_EQ(continuation.closes, 1);
  ASSERT_TRUE(continuation.handoff);
  EXPECT_EQ(continuation.handoff->installation, testing::id16(200));
  EXPECT_EQ(continuation.handoff->candidate, trusted());
  // The proof of the commit must be asked about the same binding that was handed off.
  EXPECT_EQ(continuation.committed_check, continuation.handoff);

  // Already committed: no step runs, the proof does.
  ScriptedContinuation again(boot());
  auto reopened = open_install_store();
  ASSERT_TRUE(reopened.ok()) << reopened.error().debug();
  auto done = continue_install_to_commit(std::move(reopened.value()), again, trusted());
  ASSERT_TRUE(done.ok()) << done.error().debug();
  EXPECT_EQ(again.steps, 0);
  EXPECT_TRUE(again.handoff);
}

TEST_F(InstallContinuationTest, ARestartNowRequiredEndsTheDriveAtOnce) {
  ScriptedContinuation continuation(boot());
  // Copied before the hook is replaced; calling continuation.next_evidence from inside the new one
  // would recurse without end.
  const auto plain = continuation.next_evidence;
  continuation.next_evidence = [plain](const Journal& current) -> JournalEvidence {
    if (current.phase == JournalPhase::install_driver) return evidence::DriverInstalled{true, true};
    return plain(current);
  };
  auto phase = continue_install_to_commit(store(), continuation, trusted());
  ASSERT_TRUE(phase.ok()) << phase.error().debug();
  EXPECT_EQ(phase.value(), JournalPhase::await_restart);
  // Quiesce and install_driver ran; the drive didn't ask for another step or reach the handoff.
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
  // Answering 3 for ever is cut off after 16 steps, while 15 is refused on the first. A wrong
  // candidate and a failing close come to light once the seven steps are done, and the close's own
  // Persistence error comes out as PendingOperation.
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
    Digest32 candidate = trusted();
    c.set(continuation, candidate);
    auto phase = continue_install_to_commit(store(), continuation, candidate);
    ASSERT_FALSE(phase.ok()) << c.what;
    EXPECT_EQ(phase.error(), c.error) << c.what << ": " << phase.error().debug();
    EXPECT_EQ(continuation.steps, c.steps) << c.what;
    // The continuation is closed once on each of these refusals, however early the drive stopped.
    EXPECT_EQ(continuation.closes, 1) << c.what;
  }
}

TEST_F(InstallContinuationTest, ARestartBeforeTheProofIsNotObserved) {
  Id16 other = boot();
  // One flipped bit makes the boot reported by recheck_boot differ from the one in the journal.
  other[0] ^= 1;
  ScriptedContinuation continuation(other);
  auto phase = continue_install_to_commit(store(), continuation, trusted());
  ASSERT_FALSE(phase.ok());
  EXPECT_EQ(phase.error(), MigrationError::plain(Variant::RestartNotObserved));
}

}  // namespace
}  // namespace quorvan::migration
