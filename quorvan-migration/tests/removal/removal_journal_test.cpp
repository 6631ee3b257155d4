/*
 * Walks removal journal records through the retirement of a driver, wholly in memory. Builder
 * functions assemble a starting record by hand; a test hands it to one record step after another,
 * and moved() returns each successor as the input of the next step. A refusal yields an error and
 * no record, so the walk goes on from the record it had. Two starts are covered: pre-driver data,
 * which goes through restarts, and a drained driver, which can be unloaded within its boot. The
 * last test covers a diagnostic that is kept between calls and not in the journal.
 */
#include "quorvan_migration/removal/removal_journal.hpp"

#include <gtest/gtest.h>

#include "quorvan_migration/store/journal_rules.hpp"
#include "support/sample_records.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
using Stage = RetirementStage;
using testing::digest;
using testing::id16;

// A fresh install in clean-up with a plain removal intent recorded in its boot.
Journal with_intent() {
  Journal j = *next_journal_record(testing::genesis_record(), JournalPhase::clean_gen2);
  j = *next_journal_record(j, JournalPhase::clean_gen2);
  j.schema = 2;
  j.removal =
      RemovalIntent{digest(50), id16(51), 4, 0, 0, j.sequence, j.boot, std::nullopt, std::nullopt};
  return j;
}

// Pre-driver data in "disable_pending", nothing recorded yet.
Journal pre_driver_start() {
  const Journal intent = with_intent();
  Journal j = *next_journal_record(intent, JournalPhase::clean_gen2);
  // intent_sequence follows the record that now holds the removal, while the retirement data below
  // keeps the sequence of the earlier intent record.
  j.removal->intent_sequence = j.sequence;
  j.removal->pre_driver_retirement = PreDriverData{id16(60), j.boot, intent.sequence, Retirement{}};
  return j;
}

// A lifecycle drain attached in the intent's boot, without a retirement.
Journal drained(std::uint32_t schema) {
  const Journal intent = with_intent();
  Journal j = *next_journal_record(intent, JournalPhase::clean_gen2);
  j.removal->intent_sequence = j.sequence;
  NativeDrainData n;
  n.schema = schema;
  // The lifecycle value is 1 for schema 2 and 0 otherwise; the unload test relies on the two
  // schemas being treated differently.
  n.lifecycle.value = schema == 2 ? 1 : 0;
  n.installation = id16(60);
  n.boot = j.boot;
  n.driver = id16(70);
  n.recovery_epoch = id16(71);
  n.loader = 1;
  n.generation = intent.removal->generation;
  n.original_intent_sequence = intent.sequence;
  n.interrupt_ms = 10;
  j.removal->native_drain = n;
  return j;
}

const Retirement& retirement(const Journal& j) {
  return *journal_retirement(j);
}

// Runs a step, checks that the journal's own law accepts its successor, and returns it.
Journal moved(const Journal& current, const JournalResult& next) {
  // A refused step is reported and the old record returned, so the test goes on without reading a
  // value that isn't there.
  EXPECT_TRUE(next.ok()) << (next.ok() ? "" : next.error().debug());
  if (!next.ok()) return current;
  EXPECT_TRUE(check_journal_transition(current, *next).ok());
  return *next;
}

// ASSERT_FALSE leaves this helper alone when the step succeeds, which keeps error() from being
// read; the calling test continues.
void expect_error(const JournalResult& r, Variant v, const char* what) {
  ASSERT_FALSE(r.ok()) << what;
  EXPECT_EQ(r.error().variant(), v) << what;
}

TEST(RemovalJournal, APreDriverRetirementRunsToRemoved) {
  Journal j = pre_driver_start();
  const Id16 b1 = j.boot, b2 = id16(121), b3 = id16(122), b4 = id16(123);

  // Seven restarts are the limit: at 7 the step is refused, at 6 it is accepted and both counters
  // read 7. The copy keeps the main walk's own count.
  Journal limited = j;
  limited.restart_count = 7;
  expect_error(record_disable_needs_restart(limited, b1), Variant::RepeatedRestart, "limit");
  limited.restart_count = 6;
  Journal seventh = moved(limited, record_disable_needs_restart(limited, b1));
  EXPECT_EQ(seventh.restart_count, 7u);
  EXPECT_EQ(seventh.restart->count, 7u);

  j = moved(j, record_disable_needs_restart(j, b1));
  EXPECT_EQ(retirement(j).stage, Stage::await_driver_restart);
  expect_error(record_retirement_restart_observed(j, b1), Variant::RestartNotObserved, "same boot");
  j = moved(j, record_retirement_restart_observed(j, b2));
  EXPECT_EQ(retirement(j).stage, Stage::driver_restart_observed);
  EXPECT_EQ(j.boot, b2);

  // A new boot is not enough: once the awaited restart has been observed, the stage no longer
  // waits, so b3 is refused here.
  expect_error(record_retirement_restart_observed(j, b3), Variant::RestartNotObserved,
               "not waiting");
  // A restart that was not awaited is carried over instead, and the stage stays as it was.
  j = moved(j, carry_retirement_over_restart(j, b3));
  EXPECT_EQ(retirement(j).stage, Stage::driver_restart_observed);

  // A package still there after the restart sends the stage back to disable_pending, so the
  // disable and its restart are gone through again.
  j = moved(j, record_package_after_restart(j, testing::sample_package()));
  EXPECT_EQ(retirement(j).stage, Stage::disable_pending);
  j = moved(j, record_disable_needs_restart(j, b3));
  j = moved(j, record_retirement_restart_observed(j, b4));

  j = moved(j, record_uninstall_pending(j));
  EXPECT_EQ(retirement(j).attempts.size(), 1u);
  expect_error(record_retirement_complete(j), Variant::Binding, "complete while pending");
  // The three fields are success, error code and restart wanted, so success together with error 5
  // contradicts itself.
  expect_error(record_uninstall_returned(j, NativeResult{true, 5, false}), Variant::Evidence,
               "success with error");
  j = moved(j, record_uninstall_returned(j, NativeResult{false, 5, false}));
  j = moved(j, record_await_package_restart(j));
  EXPECT_EQ(j.phase, JournalPhase::await_restart);
  // The same call yields package_restart_observed here because the wait was for the package, not
  // for the driver.
  j = moved(j, record_retirement_restart_observed(j, id16(124)));
  EXPECT_EQ(retirement(j).stage, Stage::package_restart_observed);

  j = moved(j, record_uninstall_pending(j));
  ASSERT_EQ(retirement(j).attempts.size(), 2u);
  EXPECT_EQ(retirement(j).attempts[1].boot, j.boot);
  // A side branch from the pending attempt: success that still asks for a restart cannot complete
  // the removal. The main walk then records a plain success from the same record.
  Journal restarting = moved(j, record_uninstall_returned(j, NativeResult{true, 0, true}));
  expect_error(record_retirement_complete(restarting), Variant::Binding, "success asking restart");
  j = moved(j, record_uninstall_returned(j, NativeResult{true, 0, false}));
  j = moved(j, record_retirement_complete(j));
  EXPECT_EQ(j.phase, JournalPhase::removed);
  EXPECT_EQ(retirement(j).stage, Stage::complete);
}

TEST(RemovalJournal, UninstallAttemptsAreBounded) {
  Journal j = moved(pre_driver_start(), record_disable_needs_restart(pre_driver_start(), id16(2)));
  j = moved(j, record_retirement_restart_observed(j, id16(130)));
  j = moved(j, record_package_after_restart(j, testing::sample_package()));
  Journal observed = j;
  Retirement& t = observed.removal->pre_driver_retirement->retirement;
  t.stage = Stage::package_restart_observed;
  // The boot and result repeat those of the last of the three attempts below.
  t.uninstall_boot = id16(83);
  t.result = NativeResult{false, 1, false};
  t.attempts = {UninstallAttempt{id16(81), NativeResult{false, 1, false}},
                UninstallAttempt{id16(82), NativeResult{false, 1, false}},
                UninstallAttempt{id16(83), NativeResult{false, 1, false}}};
  // The hand-made record must be valid in itself, so that the refusal below comes from the attempt
  // count.
  ASSERT_TRUE(validate_journal_record(observed).ok());
  expect_error(record_uninstall_pending(observed), Variant::Binding, "three attempts");
}

TEST(RemovalJournal, ADrainedDriverIsSeenUnloaded) {
  const Journal schema1 = drained(1);
  // Unloading is requested here, but a schema 1 drain does not grant it.
  Journal refused_unload =
      moved(schema1,
            record_drained_driver_package(schema1, testing::sample_package(), schema1.boot, true));
  EXPECT_FALSE(retirement(refused_unload).unload_allowed);
  EXPECT_FALSE(driver_unload_may_begin(refused_unload));

  Journal j = drained(2);
  Journal not_allowed =
      moved(j, record_drained_driver_package(j, testing::sample_package(), j.boot, false));
  EXPECT_FALSE(retirement(not_allowed).unload_allowed);
  j = moved(j, record_drained_driver_package(j, testing::sample_package(), j.boot, true));
  EXPECT_TRUE(retirement(j).unload_allowed);
  EXPECT_TRUE(driver_unload_may_begin(j));
  j = moved(j, record_await_driver_unload(j));
  EXPECT_EQ(retirement(j).stage, Stage::await_driver_unload);
  // The longest accepted wait is 70000 ms, that value included.
  expect_error(record_driver_unload_observed(j, j.boot, 70001), Variant::Binding,
               "waited too long");
  j = moved(j, record_driver_unload_observed(j, j.boot, 70000));
  EXPECT_EQ(retirement(j).unload->waited_ms, 70000u);
  // Carried into another boot, an observed unload turns into an observed driver restart and keeps
  // its unload record.
  Journal carried = moved(j, carry_retirement_over_restart(j, id16(140)));
  EXPECT_EQ(retirement(carried).stage, Stage::driver_restart_observed);
  EXPECT_EQ(retirement(carried).unload, retirement(j).unload);

  // Without a restart, the observed unload alone lets the uninstall begin in the same boot.
  Journal unloaded = moved(j, record_uninstall_pending(j));
  EXPECT_EQ(retirement(unloaded).uninstall_boot, j.boot);

  expect_error(record_drained_driver_package(with_intent(), testing::sample_package(),
                                             with_intent().boot, true),
               Variant::Evidence, "no drain");
}

TEST(RemovalJournal, TheUnloadDiagnosticSetsTheFailureDetailUnlessStopped) {
  set_driver_unload_diagnostic(true, "driver_unload_error", 12);
  EXPECT_EQ(current_failure_detail(), "driver_unload_error");
  // "stopped" replaces the stored diagnostic but leaves the earlier failure detail standing;
  // taking the diagnostic empties it.
  set_driver_unload_diagnostic(true, "stopped", 0);
  EXPECT_EQ(current_failure_detail(), "driver_unload_error");
  auto taken = take_driver_unload_diagnostic();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->outcome, "stopped");
  EXPECT_FALSE(take_driver_unload_diagnostic().has_value());
}

}  // namespace
}  // namespace quorvan::migration
