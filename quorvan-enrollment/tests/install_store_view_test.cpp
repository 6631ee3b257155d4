// The credential code's view of the protected install store, read from stores written by the
// store's own writers.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorvan_enrollment/installer/install_store_view.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace migration = quorvan::migration;
using migration::Journal;
using migration::JournalPhase;

constexpr Id16 kInstallation{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// The first record of a ledger: sequence 1, with small ids that differ from each other. The phase
// is not set here; a store bootstrapped from this record is later read back as quiesce.
Journal genesis() {
  Journal record;
  record.transaction = {1, 2, 3};
  record.sequence = 1;
  record.boot = {4, 5, 6};
  record.candidate = {7, 8, 9};
  return record;
}

class InstalledStoreView : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running.
  void SetUp() override { ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0); }

  // Lays the install down in a child process, so whatever files it opened are closed when it
  // returns and cannot make the store busy. The tests take 0 as success.
  static int lay_out() {
    return test::run_program(QUORVAN_INSTALL_LAYOUT);
  }

  test::TemporaryMachine machine_;
};

// A held snapshot must not block the view, unlike the store opened for update in the busy test
// below.
TEST_F(InstalledStoreView, ACommittedInstallGivesItsInstallationAndPhase) {
  ASSERT_EQ(lay_out(), 0);
  auto snapshot = migration::open_protected_install_store();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().debug();
  // Read while the snapshot is held, as in the route service.
  auto checkpoint = installed_store_view().load_store_checkpoint();
  ASSERT_TRUE(checkpoint.ok()) << checkpoint.error().debug();
  EXPECT_EQ(checkpoint->installation, snapshot->installation());
  EXPECT_EQ(checkpoint->phase, static_cast<std::uint8_t>(JournalPhase::committed));
  EXPECT_FALSE(checkpoint->removal_recorded);
  EXPECT_FALSE(checkpoint->write_blocked);
}

TEST_F(InstalledStoreView, AnUncommittedStoreGivesItsPhaseAndARecordedRemovalIsReported) {
  {
    // The block closes the store before the view reads it; a store still open would give the busy
    // error instead.
    auto store = migration::bootstrap_install_store(kInstallation, genesis());
    ASSERT_TRUE(store.ok()) << store.error().debug();
  }
  auto fresh = installed_store_view().load_store_checkpoint();
  ASSERT_TRUE(fresh.ok()) << fresh.error().debug();
  EXPECT_EQ(fresh->installation, kInstallation);
  EXPECT_EQ(fresh->phase, static_cast<std::uint8_t>(JournalPhase::quiesce));
  EXPECT_FALSE(fresh->removal_recorded);
  {
    auto store = migration::open_install_store();
    ASSERT_TRUE(store.ok()) << store.error().debug();
    // The next record is built from the ledger's last one and checked as its successor.
    // record_removal_intent gets the store, a digest and 0, not that record, yet the phase read
    // afterwards has gone from quiesce to clean_gen2.
    const Journal current = store->slots().ledger.tail;
    auto clean = migration::enter_clean_gen2(current, migration::binding_of(current), false);
    ASSERT_TRUE(clean.ok());
    ASSERT_TRUE(migration::check_journal_successor(*store, current, *clean).ok());
    auto removal = migration::record_removal_intent(*store, Digest32{5}, 0);
    ASSERT_TRUE(removal.ok()) << removal.error().debug();
  }
  auto removing = installed_store_view().load_store_checkpoint();
  ASSERT_TRUE(removing.ok()) << removing.error().debug();
  EXPECT_EQ(removing->installation, kInstallation);
  EXPECT_EQ(removing->phase, static_cast<std::uint8_t>(JournalPhase::clean_gen2));
  EXPECT_TRUE(removing->removal_recorded);
}

TEST_F(InstalledStoreView, AStoreOpenForUpdateIsBusy) {
  ASSERT_EQ(lay_out(), 0);
  {
    auto store = migration::open_install_store();
    ASSERT_TRUE(store.ok()) << store.error().debug();
    auto busy = installed_store_view().load_store_checkpoint();
    ASSERT_FALSE(busy.ok());
    // Error 32 is the Windows sharing violation: the refusal comes from the store being open, not
    // from its contents.
    EXPECT_EQ(busy.error(), migration::MigrationError::native("CreateFileW.share", 32));
  }
  // With the store closed the same call succeeds, so a busy answer does not outlast the handle
  // that caused it.
  EXPECT_TRUE(installed_store_view().load_store_checkpoint().ok());
}

TEST_F(InstalledStoreView, NoStoreGivesTheStoresOwnRefusal) {
  auto refused = installed_store_view().load_store_checkpoint();
  ASSERT_FALSE(refused.ok());
  // The expected error is taken from opening the store folder directly, so the view must pass that
  // refusal on with the same variant and text.
  auto directory = migration::open_protected_store_directory();
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(refused.error().variant(), directory.error().variant());
  EXPECT_EQ(refused.error().text(), directory.error().text());
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
