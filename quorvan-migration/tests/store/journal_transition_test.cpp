#include <gtest/gtest.h>

#include "quorvan_migration/store/journal_rules.hpp"
#include "support/sample_records.hpp"

namespace quorvan::migration {
namespace {

using testing::digest;
using testing::id16;
using Variant = MigrationError::Variant;

Journal step(const Journal& p, JournalPhase phase) {
  auto next = next_journal_record(p, phase);
  EXPECT_TRUE(next.ok());
  return next.ok() ? *next : p;
}

Retirement& retirement_of(Journal& j) {
  if (j.removal->native_drain) return *j.removal->native_drain->retirement;
  return j.removal->pre_driver_retirement->retirement;
}

// Moves the record's retirement on the way the removal steps do: the intent is re-recorded by
// the new record in its boot.
Journal retire(const Journal& p, JournalPhase phase, const Id16& boot, void (*edit)(Retirement&)) {
  Journal n = step(p, phase);
  n.boot = boot;
  n.removal->intent_sequence = n.sequence;
  n.removal->boot = boot;
  edit(retirement_of(n));
  return n;
}

void expect_refused(const Journal& p, const Journal& n, Variant variant, const char* what) {
  auto checked = check_journal_transition(p, n);
  ASSERT_FALSE(checked.ok()) << what;
  EXPECT_EQ(checked.error().variant(), variant) << what;
}

// A fresh install in clean-up, then a plain removal intent recorded in its boot.
struct Cleanup {
  Journal plain;
  Journal intent;
};
Cleanup cleanup() {
  Journal g = testing::genesis_record();
  Journal plain = step(step(g, JournalPhase::committed), JournalPhase::clean_gen2);
  Journal intent = step(plain, JournalPhase::clean_gen2);
  intent.schema = 2;
  intent.removal = RemovalIntent{digest(50),  id16(51),     4,           0, 0, intent.sequence,
                                 intent.boot, std::nullopt, std::nullopt};
  return {plain, intent};
}

TEST(JournalTransition, InstallPhasesMoveWithoutIntent) {
  Journal g = testing::genesis_record();
  Journal n = step(g, JournalPhase::install_driver);
  EXPECT_TRUE(check_journal_transition(g, n).ok());
  Journal bad = g;
  bad.candidate = {};
  expect_refused(bad, n, Variant::Journal, "invalid current");
}

TEST(JournalTransition, RemovalIntentIsRecordedOnceAndNeverDropped) {
  auto [plain, intent] = cleanup();
  EXPECT_TRUE(check_journal_transition(plain, intent).ok());

  Journal wrong_generation = intent;
  wrong_generation.removal->generation = 5;
  expect_refused(plain, wrong_generation, Variant::Binding, "generation");

  Journal dropped = step(intent, JournalPhase::clean_gen2);
  dropped.schema = 1;
  dropped.removal.reset();
  expect_refused(intent, dropped, Variant::Binding, "dropped intent");

  // A replacement keeps the namespace, takes a new attempt and raises the floor chain.
  Journal replaced = step(intent, JournalPhase::clean_gen2);
  replaced.removal->attempt = id16(52);
  replaced.removal->previous_floor = 4;
  replaced.removal->intent_sequence = replaced.sequence;
  replaced.removal->generation = replaced.sequence;  // one above the current sequence
  EXPECT_TRUE(check_journal_transition(intent, replaced).ok());
  replaced.removal->attempt = intent.removal->attempt;
  expect_refused(intent, replaced, Variant::Binding, "same attempt");
}

TEST(JournalTransition, BootChangeDuringCleanupCarriesTheRecordOver) {
  auto [plain, intent] = cleanup();
  Journal moved = step(plain, JournalPhase::clean_gen2);
  moved.boot = id16(90);
  EXPECT_TRUE(check_journal_transition(plain, moved).ok());
  moved.restart_count = 1;
  expect_refused(plain, moved, Variant::Binding, "changed field");
}

TEST(JournalTransition, PreDriverRetirementRunsToRemoved) {
  auto [plain, intent] = cleanup();
  const Id16 first = intent.boot;
  const Id16 second = id16(120);

  Journal start = step(intent, JournalPhase::clean_gen2);
  start.removal->intent_sequence = start.sequence;
  start.removal->pre_driver_retirement =
      PreDriverData{id16(60), first, intent.sequence, Retirement{}};
  ASSERT_TRUE(check_journal_transition(intent, start).ok());

  Journal staged = start;
  staged.removal->pre_driver_retirement->retirement.stage = RetirementStage::uninstall_pending;
  auto other_stage = check_pre_driver_retirement_start(intent, staged);
  ASSERT_FALSE(other_stage.ok());
  EXPECT_EQ(other_stage.error().variant(), Variant::Binding);

  auto restart = enter_await_restart(start, RestartResume::clean_gen2);
  ASSERT_TRUE(restart.ok());
  Journal awaiting = *restart;
  awaiting.removal->intent_sequence = awaiting.sequence;
  retirement_of(awaiting).stage = RetirementStage::await_driver_restart;
  retirement_of(awaiting).package = testing::sample_package();
  ASSERT_TRUE(check_journal_transition(start, awaiting).ok());

  Journal observed = retire(awaiting, JournalPhase::clean_gen2, second, [](Retirement& t) {
    t.stage = RetirementStage::driver_restart_observed;
  });
  ASSERT_TRUE(check_journal_transition(awaiting, observed).ok());
  Journal same_boot = retire(awaiting, JournalPhase::clean_gen2, first, [](Retirement& t) {
    t.stage = RetirementStage::driver_restart_observed;
  });
  EXPECT_FALSE(check_journal_transition(awaiting, same_boot).ok());

  Journal pending = retire(observed, JournalPhase::clean_gen2, second,
                           [](Retirement& t) { t.stage = RetirementStage::uninstall_pending; });
  retirement_of(pending).uninstall_boot = second;
  retirement_of(pending).attempts = {UninstallAttempt{second, std::nullopt}};
  ASSERT_TRUE(check_journal_transition(observed, pending).ok());

  Journal dropped_package = pending;
  retirement_of(dropped_package).package.reset();
  EXPECT_FALSE(check_journal_transition(observed, dropped_package).ok());

  Journal back = retire(pending, JournalPhase::clean_gen2, second,
                        [](Retirement& t) { t.stage = RetirementStage::driver_restart_observed; });
  expect_refused(pending, back, Variant::Journal, "stale uninstall fields");
  retirement_of(back) = retirement_of(observed);
  expect_refused(pending, back, Variant::Binding, "moving back");

  const NativeResult clean{true, 0, false};
  Journal returned = retire(pending, JournalPhase::clean_gen2, second,
                            [](Retirement& t) { t.stage = RetirementStage::uninstall_returned; });
  retirement_of(returned).result = clean;
  retirement_of(returned).attempts.back().result = clean;
  ASSERT_TRUE(check_journal_transition(pending, returned).ok());

  Journal removed = retire(returned, JournalPhase::removed, second,
                           [](Retirement& t) { t.stage = RetirementStage::complete; });
  ASSERT_TRUE(check_journal_transition(returned, removed).ok());

  Journal again = step(removed, JournalPhase::removed);
  EXPECT_TRUE(check_journal_transition(removed, again).ok());
  Journal leave = removed;
  leave.sequence = again.sequence;
  leave.previous = again.previous;
  leave.phase = JournalPhase::clean_gen2;
  retirement_of(leave) = retirement_of(returned);
  expect_refused(removed, leave, Variant::Binding, "leaving complete");
}

TEST(JournalTransition, DrainIsAttachedThenRetiredWithoutChangingIt) {
  auto [plain, intent] = cleanup();
  Journal drained = step(intent, JournalPhase::clean_gen2);
  drained.removal->intent_sequence = drained.sequence;
  NativeDrainData n = testing::drain_unload_observed_record().removal->native_drain.value();
  n.retirement.reset();
  n.boot = intent.boot;
  n.generation = intent.removal->generation;
  n.original_intent_sequence = intent.removal->intent_sequence;
  drained.removal->native_drain = n;
  ASSERT_TRUE(check_journal_transition(intent, drained).ok());

  Journal first = retire(drained, JournalPhase::clean_gen2, drained.boot, [](Retirement&) {});
  first.removal->native_drain->retirement = Retirement{};
  first.removal->native_drain->retirement->package = testing::sample_package();
  ASSERT_TRUE(check_journal_transition(drained, first).ok());
  Journal changed = first;
  changed.removal->native_drain->loader = 2;
  expect_refused(drained, changed, Variant::Binding, "drain field changed");
}

TEST(JournalTransition, RollBackStaysInTheIntentsBoot) {
  auto [plain, intent] = cleanup();
  Journal restore = step(intent, JournalPhase::restore_legacy);
  ASSERT_TRUE(check_journal_transition(intent, restore).ok());
  Journal elsewhere = restore;
  elsewhere.boot = id16(99);
  expect_refused(intent, elsewhere, Variant::Evidence, "restore in another boot");

  Journal verify = step(restore, JournalPhase::verify_legacy);
  verify.baseline_restored = true;
  ASSERT_TRUE(check_journal_transition(restore, verify).ok());
  Journal unrestored = step(intent, JournalPhase::clean_gen2);
  unrestored.baseline_restored = true;
  expect_refused(intent, unrestored, Variant::Evidence, "baseline outside restore");

  Journal rolled = step(verify, JournalPhase::rolled_back);
  ASSERT_TRUE(check_journal_transition(verify, rolled).ok());
  EXPECT_TRUE(check_journal_transition(rolled, step(rolled, JournalPhase::rolled_back)).ok());
  Journal out = step(rolled, JournalPhase::clean_gen2);
  expect_refused(rolled, out, Variant::Transition, "leaving rolled_back");
}

}  // namespace
}  // namespace quorvan::migration
