// The install context against a store bootstrapped under the machine root, its Boundary members
// and the release record that names them.

#include "quorvan_migration/plan/install_context.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/security/crypto.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "support/install_payload_fixture.hpp"
#include "support/sample_records.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

// Fixture for the install context. A test moves a real store along its journal, then asks whether
// a context opens or still holds. Three things must agree for that: the store's journal, the
// payload folder on disk and the trusted digest, which is kept outside the fixture object.
class InstallContextTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(daemon_.ready());
    // The refusal table calls SetUp again between cases, so this write also undoes a case that
    // damaged the payload, and the next line undoes a replaced digest.
    ASSERT_TRUE(payload_.write(machine_.root() / "payload"));
    trusted_digest_override() = payload_.record_digest();
  }
  // The override outlives the fixture, so a digest left set would be seen by whatever runs next.
  void TearDown() override { trusted_digest_override().reset(); }

  // A fresh store whose journal installs the payload, moved on by `steps` install steps.
  ProtectedInstallStore store_at(std::size_t steps, JournalOrigin origin = JournalOrigin::fresh) {
    Journal genesis = testing::genesis_record();
    genesis.candidate = payload_.record_digest();
    // A journal that does not start from a fresh machine also gets a backup digest.
    genesis.origin = origin;
    if (origin != JournalOrigin::fresh) genesis.backup = testing::digest(70);
    auto store = bootstrap_install_store(testing::id16(200), genesis);
    quorvan::testing::required(store);
    // Evidence is made for the genesis boot, and entry i moves the journal from its phase i to
    // phase i + 1. store_at(1) uses entry 0 and stops at install_driver.
    const auto evidence = testing::install_evidence(genesis.boot);
    for (std::size_t i = 0; i < steps; ++i) advance(*store, evidence[i]);
    return std::move(store.value());
  }
  // The successor call is what moves the store: current_journal returns the new record afterwards.
  // The binding has to be that of the record being followed, so the tail is read anew for each
  // step.
  static void advance(ProtectedInstallStore& store, const JournalEvidence& evidence) {
    const Journal current = current_journal(store);
    auto next = advance_install_journal(current, binding_of(current), evidence);
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(check_journal_successor(store, current, next.value()).ok());
  }
  base::Result<InstallContext, MigrationError> open(ProtectedInstallStore& store) {
    return open_install_context(store, machine_.root() / "payload");
  }

  // Declared before daemon_, whose initializer needs the root. Destruction runs the other way, so
  // the manager goes before the folder it was started on.
  test::TemporaryMachine machine_;
  test::ManagerProcess daemon_{machine_.root(), QUORVAN_SERVICE_MANAGER};
  testing::InstallPayloadFixture payload_;
};

TEST_F(InstallContextTest, OpensOnlyForAFreshInstallBetweenDriverAndCommit) {
  // quiesce, install_driver, verify_driver (the driver needed no restart), install_components,
  // verify_pair, migrate_preferences, reconcile_policy, committed.
  const JournalPhase phases[] = {JournalPhase::quiesce,          JournalPhase::install_driver,
                                 JournalPhase::verify_driver,    JournalPhase::install_components,
                                 JournalPhase::verify_pair,      JournalPhase::migrate_preferences,
                                 JournalPhase::reconcile_policy, JournalPhase::committed};
  for (std::size_t steps = 0; steps < std::size(phases); ++steps) {
    auto store = store_at(steps);
    ASSERT_EQ(current_journal(store).phase, phases[steps]);
    auto context = open(store);
    // Only quiesce is refused. From install_driver up to and including committed the context opens
    // and carries the binding of the current record.
    if (steps == 0) {
      ASSERT_FALSE(context.ok());
      EXPECT_EQ(context.error(), MigrationError::Binding);
    } else {
      ASSERT_TRUE(context.ok()) << steps << ": " << context.error().debug();
      EXPECT_EQ(context->binding, binding_of(current_journal(store)));
      EXPECT_EQ(context->payload.record_digest, payload_.record_digest());
      EXPECT_TRUE(recheck_store_binding(context.value(), phases[steps]).ok());
    }
    // Each round bootstraps a store at the same path, so the previous one has to go first.
    std::filesystem::remove_all(machine_.root() / "ProgramData" / "Quorvan" / "Installer-Gen2");
  }
  // Clean-up has begun: the installation is no longer one to continue.
  auto store = store_at(7);
  const Journal committed = current_journal(store);
  // Seven steps end at committed, which the loop has just seen open. This adds one more record, so
  // the refusal below comes from the clean-up phase alone.
  auto cleaning = enter_clean_gen2(committed, binding_of(committed), true);
  ASSERT_TRUE(cleaning.ok());
  ASSERT_TRUE(check_journal_successor(store, committed, cleaning.value()).ok());
  auto refused = open(store);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Binding);
}

TEST_F(InstallContextTest, RefusesWhatItCannotTrust) {
  // Each change is applied to a store at install_driver, which would open without it, so the error
  // belongs to that change.
  struct Case {
    const char* what;
    std::function<void(InstallContextTest&, ProtectedInstallStore&)> change;
    MigrationError want;
  };
  const Case cases[] = {
      {"no trusted digest on this thread",
       [](InstallContextTest&, ProtectedInstallStore&) { trusted_digest_override().reset(); },
       MigrationError::Untrusted},
      {"another record trusted",
       [](InstallContextTest&, ProtectedInstallStore&) {
         trusted_digest_override() = testing::digest(9);
       },
       MigrationError::Untrusted},
      {"a record that is not a release",
       [](InstallContextTest& t, ProtectedInstallStore&) {
         // The digest of the two bytes is trusted as well. The digest check therefore passes and
         // the refusal comes from reading the record: Evidence, not Untrusted.
         std::ofstream(t.machine_.root() / "payload" / "public-install.json") << "{}";
         trusted_digest_override() = platform::sha256(std::string_view("{}"));
       },
       MigrationError::Evidence},
      {"a sealed store",
       [](InstallContextTest&, ProtectedInstallStore& s) { s.slots().poisoned = true; },
       MigrationError::Persistence},
      {"a changed Boundary member",
       [](InstallContextTest& t, ProtectedInstallStore&) {
         // The length stays the same, so a size comparison could not notice the edit. The release
         // record is untouched and still trusted, which is why the answer is Binding.
         std::string changed = t.payload_.content(3);
         changed.back() = '!';
         t.payload_.overwrite(3, changed);
       },
       MigrationError::Binding},
  };
  for (const auto& c : cases) {
    auto store = store_at(1);
    c.change(*this, store);
    auto context = open(store);
    ASSERT_FALSE(context.ok()) << c.what;
    EXPECT_EQ(context.error(), c.want) << c.what << ": " << context.error().debug();
    // The next three lines put back all that a case may have altered: the seal, the payload with
    // its digest, and the store folder.
    store.slots().poisoned = false;
    SetUp();
    std::filesystem::remove_all(machine_.root() / "ProgramData" / "Quorvan" / "Installer-Gen2");
  }
  // A store held by another use is not waited for.
  auto store = store_at(1);
  {
    // The guard lasts until the inner block closes. Opening meanwhile returns Persistence instead
    // of blocking.
    auto use = store.cell().take_guard();
    ASSERT_TRUE(use.ok());
    auto busy = open(store);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), MigrationError::Persistence);
  }
  std::filesystem::remove_all(machine_.root() / "ProgramData" / "Quorvan" / "Installer-Gen2");
  // Same step as the stores that open, so the origin is the only difference.
  auto upgrade = store_at(1, JournalOrigin::normal_v1);
  auto other_origin = open(upgrade);
  ASSERT_FALSE(other_origin.ok());
  EXPECT_EQ(other_origin.error(), MigrationError::Binding);
}

TEST_F(InstallContextTest, TheBindingRecheckFollowsTheJournal) {
  auto store = store_at(1);
  auto context = open(store);
  ASSERT_TRUE(context.ok()) << context.error().debug();
  ASSERT_TRUE(recheck_store_binding(context.value(), JournalPhase::install_driver).ok());
  auto other_phase = recheck_store_binding(context.value(), JournalPhase::verify_driver);
  ASSERT_FALSE(other_phase.ok());
  EXPECT_EQ(other_phase.error(), MigrationError::Binding);
  // A sealed store is refused before anything is compared.
  store.slots().poisoned = true;
  // The phase is wrong here too, and just now that gave Binding. Persistence shows that the seal
  // is looked at first.
  auto sealed = recheck_store_binding(context.value(), JournalPhase::verify_driver);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), MigrationError::Persistence);
  store.slots().poisoned = false;
  // One more journal record: the context no longer describes the store.
  advance(store, testing::install_evidence(testing::genesis_record().boot)[1]);
  // The journal's present phase is passed, so the phase agrees and the refusal comes from the
  // binding the context took at opening. Opening again yields a context that matches.
  auto moved = recheck_store_binding(context.value(), current_journal(store).phase);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), MigrationError::Binding);
  auto fresh = open(store);
  ASSERT_TRUE(fresh.ok()) << fresh.error().debug();
  EXPECT_TRUE(recheck_store_binding(fresh.value(), JournalPhase::verify_driver).ok());
  // The Boundary folder replaced behind the context.
  const auto boundary = fresh->boundary.path();
  // The path still leads to a folder afterwards, but to a new and empty one, so finding something
  // at the path must not satisfy the recheck.
  std::filesystem::rename(boundary, boundary.parent_path() / "Boundary.old");
  std::filesystem::create_directories(boundary);
  auto replaced = recheck_store_binding(fresh.value(), JournalPhase::verify_driver);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), MigrationError::Binding);
}

}  // namespace
}  // namespace quorvan::migration
