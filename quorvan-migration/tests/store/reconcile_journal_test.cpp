// The Install Resume service's reconcile step against a reserved fresh install: a store whose
// journal was written in a chosen boot, its boot origin marker, the install payload and (where a
// phase needs it) the product's driver package, under the service manager model.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/plan/install_reservation.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/recovery/resume_journal_steps.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "support/install_payload_fixture.hpp"
#include "support/machine_identity_fixture.hpp"
#include "support/sample_records.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
using Variant = MigrationError::Variant;

class ReconcileJournal : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the Install Resume service runs elevated";
    daemon_ = std::make_unique<test::ManagerProcess>(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(daemon_->ready());
    auto witness = ensure_boot_witness(true);
    ASSERT_TRUE(witness.ok()) << witness.error().debug();
    boot_ = boot_identity_bytes(witness.value().identity());
    earlier_ = boot_;
    earlier_[0] ^= 1;
    // Reserved before anything of the install exists, as setup does.
    auto taken = reserve_public_install(payload_.record_digest(), boot_);
    ASSERT_TRUE(taken.ok()) << taken.error().debug();
    evidence_.emplace(std::move(taken.value()));
    ASSERT_TRUE(payload_.write(payload()));
    trusted_digest_override() = payload_.record_digest();
  }
  void TearDown() override { trusted_digest_override().reset(); }

  fs::path payload() const { return machine_.root() / "payload"; }
  fs::path store_path() const {
    return machine_.root() / "ProgramData" / "Quorvan" / "Installer-Gen2";
  }
  // The reservation's install, written in `boot` and moved on by `steps` install steps (the
  // driver step asking for a restart when `restart` is set), with its boot origin marker.
  ProtectedInstallStore store_at(const Id16& boot, std::size_t steps, bool restart = false) {
    Journal genesis = testing::genesis_record();
    genesis.boot = boot;
    genesis.transaction = evidence_->record.transaction;
    genesis.candidate = evidence_->record.candidate;
    auto store = bootstrap_install_store(testing::id16(200), genesis);
    quorvan::testing::required(store);
    auto evidence = testing::install_evidence(boot);
    evidence[1] = evidence::DriverInstalled{true, restart};
    testing::advance_install_steps(store.value(), evidence, steps);
    auto anchor = derive_store_anchor(store.value());
    quorvan::testing::required(anchor);
    std::ofstream(store_path() / std::string(kBootOriginMarker), std::ios::binary) << *anchor;
    EXPECT_TRUE(quorvan::testing::describe_as_product(store_path() / std::string(kBootOriginMarker)));
    return std::move(store.value());
  }
  static void install_driver() {
    auto installed = install_driver_package();
    ASSERT_TRUE(installed.ok() && installed->success);
  }
  void begin_driver_step(ProtectedInstallStore& store) const {
    const Journal journal = current_journal(store);
    ASSERT_TRUE(write_exact_file_at(store.cell().directory(), kDriverIntentMarker,
                                    encode_marker_binding(store.installation(), journal.transaction,
                                                          journal.candidate))
                    .ok());
  }

  test::TemporaryMachine machine_;
  std::unique_ptr<test::ManagerProcess> daemon_;
  testing::InstallPayloadFixture payload_;
  std::optional<InstallReservation> evidence_;
  Id16 boot_{};
  Id16 earlier_{};
};

constexpr std::size_t kInstallDriver = 1;
constexpr std::size_t kAwaitRestart = 2;  // with the driver step asking for a restart
constexpr std::size_t kVerifyPair = 4;
constexpr std::size_t kCommitted = 7;

TEST_F(ReconcileJournal, AJournalOfThisBootGoesStraightToTheSettleStep) {
  auto store = store_at(boot_, kVerifyPair);
  const Journal before = current_journal(store);
  // Nothing of the pair is looked at (there is no driver package to prove): the settle step
  // alone commits the record of this boot.
  auto outcome = reconcile_journal_with_boot(store, payload(), *evidence_);
  ASSERT_TRUE(outcome.ok()) << outcome.error().debug();
  EXPECT_EQ(outcome->action, 5u);
  EXPECT_EQ(outcome->record.phase, before.phase);
  EXPECT_EQ(outcome->record.boot, boot_);
  EXPECT_EQ(outcome->record.sequence, before.sequence + 1);
  EXPECT_EQ(current_journal(store), outcome->record);
}

TEST_F(ReconcileJournal, AfterARestartThePairIsProvedAgainBeforeTheRestartIsRecorded) {
  install_driver();
  auto store = store_at(earlier_, kVerifyPair);
  const Journal before = current_journal(store);
  // A Boundary member that is no longer the release's stops the step with nothing committed.
  payload_.overwrite(0, "not the release's program");
  auto refused = reconcile_journal_with_boot(store, payload(), *evidence_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Evidence) << refused.error().debug();
  EXPECT_EQ(current_journal(store), before);
  payload_.overwrite(0, payload_.content(0));

  auto outcome = reconcile_journal_with_boot(store, payload(), *evidence_);
  ASSERT_TRUE(outcome.ok()) << outcome.error().debug();
  EXPECT_EQ(outcome->record.phase, JournalPhase::verify_pair);
  EXPECT_EQ(outcome->record.boot, boot_);
  // The restart's record, then the settle step's.
  EXPECT_EQ(outcome->record.sequence, before.sequence + 2);
  EXPECT_EQ(outcome->action, 5u);
  EXPECT_EQ(current_journal(store), outcome->record);
}

TEST_F(ReconcileJournal, TheDriverStepBegunBeforeTheRestartIsCommittedAsDone) {
  install_driver();
  auto store = store_at(earlier_, kInstallDriver);
  const Journal before = current_journal(store);
  begin_driver_step(store);
  // No runtime service is registered, so they are at rest at once.
  auto outcome = reconcile_journal_with_boot(store, payload(), *evidence_);
  ASSERT_TRUE(outcome.ok()) << outcome.error().debug();
  EXPECT_EQ(outcome->record.phase, JournalPhase::verify_driver);
  EXPECT_EQ(outcome->record.boot, boot_);
  // The driver step's successor, the restart's, then the settle step's.
  EXPECT_EQ(outcome->record.sequence, before.sequence + 3);
  EXPECT_EQ(outcome->action, 3u);
}

TEST_F(ReconcileJournal, WithoutADriverStepTheInstallationIsBoundAgainBeforeTheRestart) {
  auto store = store_at(earlier_, 0);
  const Journal before = current_journal(store);
  // A fresh machine whose driver store holds another vendor's package only.
  testing::lay_down_machine_identity(machine_.root());
  testing::lay_down_driver_store(machine_.root());
  auto outcome = reconcile_journal_with_boot(store, payload(), *evidence_);
  ASSERT_TRUE(outcome.ok()) << outcome.error().debug();
  EXPECT_EQ(outcome->record.phase, JournalPhase::quiesce);
  EXPECT_EQ(outcome->record.boot, boot_);
  EXPECT_EQ(outcome->record.sequence, before.sequence + 2);
  EXPECT_EQ(outcome->action, 0u);
}

TEST_F(ReconcileJournal, AJournalAwaitingTheRestartSettlesIntoThisBoot) {
  auto store = store_at(earlier_, kAwaitRestart, true);
  ASSERT_EQ(current_journal(store).phase, JournalPhase::await_restart);
  auto outcome = reconcile_journal_with_boot(store, payload(), *evidence_);
  ASSERT_TRUE(outcome.ok()) << outcome.error().debug();
  EXPECT_EQ(outcome->record.boot, boot_);
  EXPECT_NE(outcome->action, 14u);
  EXPECT_EQ(current_journal(store), outcome->record);
}

TEST_F(ReconcileJournal, RefusesBeforeCommittingAnything) {
  const struct {
    std::string_view what;
    bool restarted;
    std::size_t steps;
    std::function<void(ReconcileJournal&, ProtectedInstallStore&)> arrange;
    MigrationError refusal;
  } cases[] = {
      {"a committed install after a restart",
       true,
       kCommitted,
       {},
       MigrationError::plain(Variant::RestartNotObserved)},
      {"a driver step begun while the journal was still in quiesce", true, 0,
       [](ReconcileJournal& t, ProtectedInstallStore& s) { t.begin_driver_step(s); },
       MigrationError::plain(Variant::PendingOperation)},
      {"a driver step marker of another binding", true, kInstallDriver,
       [](ReconcileJournal&, ProtectedInstallStore& s) {
         const Journal j = current_journal(s);
         ASSERT_TRUE(write_exact_file_at(
                         s.cell().directory(), kDriverIntentMarker,
                         encode_marker_binding(testing::id16(9), j.transaction, j.candidate))
                         .ok());
       },
       MigrationError::plain(Variant::PendingOperation)},
      // Bound again to the existing installation first, which needs the servicing API.
      {"no driver step and a machine that cannot prove itself fresh", true, 0,
       [](ReconcileJournal& t, ProtectedInstallStore&) {
         testing::lay_down_machine_identity(t.machine_.root());
       },
       MigrationError::Evidence},
      {"a boot origin marker that is not the store's", false, kVerifyPair,
       [](ReconcileJournal& t, ProtectedInstallStore&) {
         std::ofstream(t.store_path() / std::string(kBootOriginMarker), std::ios::app) << " ";
       },
       MigrationError::Binding},
      // Last: the reservation file stays changed.
      {"a resume evidence whose file changed", false, kVerifyPair,
       [](ReconcileJournal& t, ProtectedInstallStore&) {
         std::ofstream(t.store_path() / std::string(kInstallReservationFile), std::ios::app) << " ";
       },
       MigrationError::Binding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store each time; the reservation stays, as setup left it.
    for (const auto& entry : fs::directory_iterator(store_path())) {
      if (entry.path().filename() != kInstallReservationFile) fs::remove_all(entry.path());
    }
    auto store = store_at(c.restarted ? earlier_ : boot_, c.steps);
    const Journal before = current_journal(store);
    if (c.arrange) c.arrange(*this, store);
    auto refused = reconcile_journal_with_boot(store, payload(), *evidence_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.refusal) << refused.error().debug();
    EXPECT_EQ(current_journal(store), before);
  }
}

}  // namespace
}  // namespace quorvan::migration
