#include "quorvan_migration/store/install_journal.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/files/machine_root.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "support/sample_records.hpp"
#include "support/temp_store_dir.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
using testing::digest;
using testing::id16;
namespace ev = evidence;

PairObservation good_observation(const Id16& boot) {
  PairObservation o;
  o.form = 1;
  o.binding_id = id16(1);
  o.second_id = id16(2);
  o.marker = 65535;
  o.lower_mark = 1;
  o.window = 8;
  o.window_floor = 4;
  o.capabilities = 0xFE001;
  o.installed_id = id16(1);
  o.boot = boot;
  o.peer_id = id16(2);
  o.access = 0x2000000;
  o.abi = 5;
  o.flag1 = o.flag2 = o.flag3 = o.flag4 = o.flag5 = o.flag6 = true;
  return o;
}

void expect_error(const base::Result<Journal, MigrationError>& r, Variant v, const char* what) {
  ASSERT_FALSE(r.ok()) << what;
  EXPECT_EQ(r.error().variant(), v) << what;
}

TEST(InstallJournal, ObservationTests) {
  const Id16 boot = testing::genesis_record().boot;
  EXPECT_TRUE(accept_driver_observation(good_observation(boot), boot));
  EXPECT_TRUE(accept_pair_observation(good_observation(boot), boot));
  auto with = [&](void (*edit)(PairObservation&)) {
    PairObservation o = good_observation(boot);
    edit(o);
    return o;
  };
  EXPECT_FALSE(accept_driver_observation(with([](PairObservation& o) { o.window = 65; }), boot));
  EXPECT_TRUE(accept_driver_observation(with([](PairObservation& o) {
                                          o.window = 64;
                                          o.window_floor = 64;
                                        }),
                                        boot));
  EXPECT_FALSE(accept_driver_observation(with([](PairObservation& o) { o.window = 1; }), boot));
  EXPECT_FALSE(accept_driver_observation(good_observation(boot), id16(99)));
  EXPECT_FALSE(accept_driver_observation(with([](PairObservation& o) { o.abi = 4; }), boot));
  EXPECT_FALSE(accept_pair_observation(with([](PairObservation& o) { o.flag3 = false; }), boot));
  EXPECT_TRUE(accept_driver_observation(with([](PairObservation& o) { o.flag3 = false; }), boot));
  const PairObservation form0 = with([](PairObservation& o) {
    o.form = 0;
    o.capabilities = 0xFFF;
  });
  EXPECT_TRUE(accept_driver_observation(form0, boot));
  PairObservation form0_no_peer = form0;
  form0_no_peer.peer_id = {};
  EXPECT_FALSE(accept_driver_observation(form0_no_peer, boot));
}

TEST(InstallJournal, EvidenceMovesTheInstallOnlyInItsPhase) {
  const Journal g = testing::genesis_record();
  const Binding b = binding_of(g);
  expect_error(advance_install_journal(g, b, ev::Quiesced{{true, true, true, false, true}}),
               Variant::Evidence, "false fact");
  expect_error(advance_install_journal(g, b, ev::ComponentsInstalled{true}), Variant::Evidence,
               "other phase");
  Binding stale = b;
  stale.sequence = 2;
  expect_error(advance_install_journal(g, stale, ev::Quiesced{{true, true, true, true, true}}),
               Variant::Binding, "stale binding");

  auto driver = advance_install_journal(g, b, ev::Quiesced{{true, true, true, true, true}});
  ASSERT_TRUE(driver.ok());
  EXPECT_EQ(driver->phase, JournalPhase::install_driver);
  auto restart =
      advance_install_journal(*driver, binding_of(*driver), ev::DriverInstalled{true, true});
  ASSERT_TRUE(restart.ok());
  EXPECT_EQ(restart->phase, JournalPhase::await_restart);
  EXPECT_EQ(restart->restart->resume, RestartResume::verify_driver);

  Journal limit = *driver;
  limit.restart_count = 3;
  expect_error(advance_install_journal(limit, binding_of(limit), ev::DriverInstalled{true, true}),
               Variant::RepeatedRestart, "restart limit");
}

TEST(InstallJournal, CleanUpEntryRules) {
  const Journal g = testing::genesis_record();
  auto pair = next_journal_record(g, JournalPhase::verify_pair);
  ASSERT_TRUE(pair.ok());
  auto clean = enter_clean_gen2(*pair, binding_of(*pair), false);
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(clean->phase, JournalPhase::clean_gen2);
  expect_error(enter_clean_gen2(*clean, binding_of(*clean), true), Variant::Transition, "again");
  auto committed = next_journal_record(g, JournalPhase::committed);
  ASSERT_TRUE(committed.ok());
  expect_error(enter_clean_gen2(*committed, binding_of(*committed), false),
               Variant::ExplicitRemovalRequired, "committed");
  EXPECT_TRUE(enter_clean_gen2(*committed, binding_of(*committed), true).ok());
}

TEST(InstallJournal, ARemovalStartsFromTheInstallPhasesAndCommittedOnlyWhenAllowed) {
  const Journal g = testing::genesis_record();
  const struct {
    JournalPhase phase;
    bool allow_committed;
    std::optional<Variant> refused;  // none: a successor or nothing
    bool successor;
  } cases[] = {
      {JournalPhase::quiesce, false, std::nullopt, true},
      {JournalPhase::reconcile_policy, false, std::nullopt, true},
      {JournalPhase::committed, true, std::nullopt, true},
      {JournalPhase::committed, false, Variant::Evidence, false},
      {JournalPhase::clean_gen2, false, std::nullopt, false},
      {JournalPhase::restore_legacy, true, Variant::Evidence, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(journal_phase_name(c.phase)));
    Journal current = g;
    if (c.phase != JournalPhase::quiesce) current = *next_journal_record(g, c.phase);
    if (c.phase >= JournalPhase::restore_legacy) {
      current.schema = 2;
      current.removal =
          RemovalIntent{digest(50),   id16(51),     4,           0, 0, current.sequence,
                        current.boot, std::nullopt, std::nullopt};
    }
    auto planned = plan_removal_journal_start(current, c.allow_committed);
    if (c.refused) {
      ASSERT_FALSE(planned.ok());
      EXPECT_EQ(planned.error().variant(), *c.refused);
      continue;
    }
    ASSERT_TRUE(planned.ok()) << planned.error().debug();
    ASSERT_EQ(planned->has_value(), c.successor);
    if (!c.successor) continue;
    const Journal& next = **planned;
    EXPECT_EQ(next.phase, JournalPhase::clean_gen2);
    EXPECT_EQ(next.sequence, current.sequence + 1);
    EXPECT_EQ(next.transaction, current.transaction);
    EXPECT_EQ(next.boot, current.boot);
    EXPECT_EQ(next.candidate, current.candidate);
  }
}

TEST(InstallJournal, RollBackEvidence) {
  const Journal g = testing::genesis_record();
  Journal clean = *next_journal_record(g, JournalPhase::clean_gen2);
  auto intent = advance_install_journal(clean, binding_of(clean),
                                        ev::RemovalRequest{digest(50), id16(51), 0});
  ASSERT_TRUE(intent.ok());
  EXPECT_EQ(intent->removal->generation, clean.sequence + 1);
  expect_error(advance_install_journal(*intent, binding_of(*intent),
                                       ev::RemovalRequest{digest(50), id16(51), 0}),
               Variant::Evidence, "repeated attempt");
  Journal floored = *intent;
  floored.removal->policy_floor = 1;
  floored.removal->generation = std::max<std::uint64_t>(floored.removal->generation, 2);
  expect_error(advance_install_journal(floored, binding_of(floored),
                                       ev::RemovalRequest{digest(50), id16(52), 0}),
               Variant::Evidence, "lower floor");

  auto restore = advance_install_journal(*intent, binding_of(*intent),
                                         ev::RollbackReady{{true, true, true, true, true}});
  ASSERT_TRUE(restore.ok());
  EXPECT_EQ(restore->phase, JournalPhase::restore_legacy);
  auto waiting =
      advance_install_journal(*restore, binding_of(*restore), ev::LegacyRestored{true, true});
  ASSERT_TRUE(waiting.ok());
  EXPECT_EQ(waiting->phase, JournalPhase::await_restart);
  EXPECT_EQ(waiting->restart->resume, RestartResume::verify_legacy);
  EXPECT_TRUE(waiting->baseline_restored);
  EXPECT_TRUE(validate_journal_record(*waiting).ok());

  Journal restored_clean = *intent;
  restored_clean.baseline_restored = true;
  auto verify = advance_install_journal(restored_clean, binding_of(restored_clean),
                                        ev::RollbackReady{{true, true, true, true, true}});
  ASSERT_TRUE(verify.ok());
  EXPECT_EQ(verify->phase, JournalPhase::verify_legacy);
}

class InstallJournalStore : public testing::TempStoreDir {
 protected:
  void SetUp() override {
    TempStoreDir::SetUp();
    ::setenv(platform::kMachineRootVariable, root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(platform::kMachineRootVariable);
    TempStoreDir::TearDown();
  }
  // Applies evidence to the stored tail and appends the successor.
  base::Result<Journal, MigrationError> apply(ProtectedInstallStore& store,
                                              const JournalEvidence& e) {
    const Journal current = store.slots().ledger.tail;
    auto next = advance_install_journal(current, binding_of(current), e);
    if (!next) return next;
    return check_journal_successor(store, current, *next);
  }
};

TEST_F(InstallJournalStore, AnInstallIsCommittedOnProvenEvidence) {
  auto store = bootstrap_install_store(id16(200), testing::genesis_record());
  ASSERT_TRUE(store.ok());
  const Id16 boot = testing::genesis_record().boot;
  const JournalEvidence steps[] = {
      ev::Quiesced{{true, true, true, true, true}},
      ev::DriverInstalled{true, false},
      ev::DriverVerified{good_observation(boot)},
      ev::ComponentsInstalled{true},
      ev::PairVerified{good_observation(boot)},
      ev::PreferencesMigrated{{true, true, true}},
      ev::PolicyReconciled{good_observation(boot), {true, true, true, true}},
  };
  for (const auto& e : steps) ASSERT_TRUE(apply(*store, e).ok());
  const Journal committed = store->slots().ledger.tail;
  EXPECT_EQ(committed.phase, JournalPhase::committed);
  EXPECT_EQ(committed.sequence, 8u);

  // The same record again is returned and nothing is appended.
  const auto entries = store->slots().ledger.entries;
  auto same = check_journal_successor(*store, committed, committed);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(store->slots().ledger.entries, entries);

  Journal forked = *enter_clean_gen2(committed, binding_of(committed), true);
  forked.previous = digest(1);
  auto refused = check_journal_successor(*store, committed, forked);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Binding);
  EXPECT_EQ(store->slots().ledger.entries, entries);
}

TEST_F(InstallJournalStore, ARemovalIntentIsRecordedOnce) {
  auto store = bootstrap_install_store(id16(200), testing::genesis_record());
  ASSERT_TRUE(store.ok());
  auto none = record_removal_intent(*store, digest(50), 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), MigrationError::Evidence);  // not in clean-up

  const Journal current = store->slots().ledger.tail;
  ASSERT_TRUE(check_journal_successor(*store, current,
                                      *enter_clean_gen2(current, binding_of(current), false))
                  .ok());
  auto first = record_removal_intent(*store, digest(50), 0);
  ASSERT_TRUE(first.ok()) << first.error().debug();
  EXPECT_EQ(store->slots().ledger.tail.removal, *first);
  const auto entries = store->slots().ledger.entries;
  auto again = record_removal_intent(*store, digest(50), 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(store->slots().ledger.entries, entries);
  auto other = record_removal_intent(*store, digest(60), 0);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), MigrationError::Binding);
}

}  // namespace
}  // namespace quorvan::migration
