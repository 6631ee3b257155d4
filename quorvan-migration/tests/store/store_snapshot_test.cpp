#include "quorvan_migration/store/store_snapshot.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>

#include "platform/files/directory_acl_policy.hpp"
#include "platform/files/file_security.hpp"
#include "platform/files/machine_root.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "support/sample_records.hpp"
#include "support/temp_store_dir.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/required.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
using Variant = MigrationError::Variant;

class StoreSnapshot : public testing::TempStoreDir {
 protected:
  void SetUp() override {
    TempStoreDir::SetUp();
    ::setenv(platform::kMachineRootVariable, root_.c_str(), 1);
    store_dir_ = root_ / "ProgramData" / "Quorvan" / "Installer-Gen2";
  }
  void TearDown() override {
    ::unsetenv(platform::kMachineRootVariable);
    TempStoreDir::TearDown();
  }
  // A store whose journal went from "quiesce" through the install phases to `last`.
  ProtectedInstallStore store_up_to(JournalPhase last) {
    auto store = bootstrap_install_store(testing::id16(200), testing::genesis_record());
    quorvan::testing::required(store);
    for (int p = 1; p <= static_cast<int>(last); ++p) {
      const auto phase = static_cast<JournalPhase>(p);
      if (phase == JournalPhase::await_restart) continue;
      const Journal& tail = store->slots().ledger.tail;
      auto next = next_journal_record(tail, phase);
      quorvan::testing::required(next);
      EXPECT_TRUE(
          append_store_journal(store->slots(), tail.sequence, *encode_journal_entry(*next)).ok());
    }
    return std::move(store).value();
  }
  void committed_store() { (void)store_up_to(JournalPhase::committed); }
  void expect_snapshot_refused(Variant variant, const char* what) {
    auto r = open_protected_install_store();
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().variant(), variant) << what << ": " << r.error().debug();
  }
  std::string read(const char* name) {
    std::ifstream in(store_dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path store_dir_;
};

TEST_F(StoreSnapshot, ACommittedStoreIsReadAndReVerified) {
  committed_store();
  auto snapshot = open_protected_install_store();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().debug();
  EXPECT_EQ(snapshot->installation(), testing::id16(200));
  EXPECT_EQ(snapshot->binding().sequence, 8u);
  EXPECT_EQ(snapshot->binding().transaction, testing::genesis_record().transaction);
  EXPECT_TRUE(verify_store_file_identities(*snapshot).ok());
  auto text = derive_snapshot_anchor(*snapshot);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with("[1,[200,"));

  // Snapshots share the files for reading; an opening for update cannot take them.
  auto second = open_protected_install_store();
  EXPECT_TRUE(second.ok());
  auto update = open_install_store();
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error(), MigrationError::native("CreateFileW.share", 32));

  // One byte appended to a slot that is not even the selected one is seen at the next check.
  std::ofstream(store_dir_ / "slot1.log", std::ios::binary | std::ios::app) << "x";
  auto changed = verify_store_file_identities(*snapshot);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), MigrationError::Binding);
}

// The recovery service reads the directory, the anchor and the ready marker and writes the slot
// pair; a file that grants it less is refused.
TEST_F(StoreSnapshot, TheRecoveryServiceMayReadTheStoreAndWriteItsSlots) {
  committed_store();
  auto descriptor_of = [&](const fs::path& path) {
    platform::FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto descriptor = platform::query_file_security(file);
    return descriptor.ok() ? *descriptor : platform::ObjectSecurity{};
  };
  // The descriptors the bootstrap creates the store's folders and files with: the folders
  // readable by the services, the anchor and the ready marker readable by the recovery service,
  // the slot pair its to write.
  auto folder = platform::new_configuration_directory_policy(false);
  ASSERT_TRUE(folder.ok());
  auto read_only = platform::recovery_service_directory_acl_policy(*folder);
  ASSERT_TRUE(read_only.ok());
  auto writable = platform::derive_recovery_writable_file_policy(*folder);
  ASSERT_TRUE(writable.ok());
  EXPECT_EQ(descriptor_of(store_dir_.parent_path()), folder->descriptor);
  EXPECT_EQ(descriptor_of(store_dir_), folder->descriptor);
  for (const char* name : {"installation.anchor", "storage.ready"}) {
    EXPECT_EQ(descriptor_of(store_dir_ / name), read_only->descriptor) << name;
  }
  for (const char* name : {"slot0.meta", "slot0.log", "slot0.witness", "slot1.meta", "slot1.log",
                           "slot1.witness", "selector0", "selector1"}) {
    EXPECT_EQ(descriptor_of(store_dir_ / name), writable->descriptor) << name;
  }
  auto snapshot = open_protected_install_store();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().debug();
  auto granted = verify_store_recovery_access(*snapshot);
  EXPECT_TRUE(granted.ok()) << granted.error().debug();

  auto system = platform::new_system_directory_acl_policy();
  ASSERT_TRUE(system.ok());
  struct Case {
    const char* file;
    const platform::ObjectSecurity* descriptor;
  };
  const Case cases[] = {
      {".", &system->descriptor},                    // the folder, not readable by the service
      {"installation.anchor", &system->descriptor},  // no read grant to the service
      {"storage.ready", &system->descriptor},
      {"slot1.witness", &read_only->descriptor},     // read, but no write
      {"selector0", &read_only->descriptor},
  };
  for (const auto& c : cases) {
    platform::FileHandle file(::open((store_dir_ / c.file).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid()) << c.file;
    auto before = platform::query_file_security(file);
    ASSERT_TRUE(before.ok()) << c.file;
    ASSERT_EQ(platform::set_file_security(file, *c.descriptor), 0u) << c.file;
    auto refused = verify_store_recovery_access(*snapshot);
    ASSERT_FALSE(refused.ok()) << c.file;
    EXPECT_EQ(refused.error(), MigrationError::Untrusted) << c.file << " " << refused.error().debug();
    ASSERT_EQ(platform::set_file_security(file, *before), 0u) << c.file;
  }
  EXPECT_TRUE(verify_store_recovery_access(*snapshot).ok());

  // A changed file is seen first, by the re-check.
  std::ofstream(store_dir_ / "slot0.log", std::ios::binary | std::ios::app) << "x";
  auto changed = verify_store_recovery_access(*snapshot);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), MigrationError::Binding);
}

TEST_F(StoreSnapshot, AStoreOpenForUpdateCannotBeSnapshot) {
  ProtectedInstallStore store = store_up_to(JournalPhase::committed);
  // The sharing violation the retries of a busy store look for.
  auto refused = open_protected_install_store();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::native("CreateFileW.share", 32));
}

TEST_F(StoreSnapshot, OnlyACommittedInstallIsSnapshot) {
  (void)store_up_to(JournalPhase::verify_pair);
  expect_snapshot_refused(Variant::Evidence, "not committed");
}

// A reading is proved again against the store as it is now: a store that moved on by one record,
// or one made again in its place, no longer shows it.
TEST_F(StoreSnapshot, AReadingHoldsOnlyWhileTheStoreStillShowsIt) {
  (void)store_up_to(JournalPhase::verify_pair);
  auto reading = read_install_store();
  ASSERT_TRUE(reading.ok()) << reading.error().debug();
  EXPECT_TRUE(recheck_store_reading(*reading).ok());
  StoreReading other_original = *reading;
  other_original.original.transaction[0] ^= 1;
  auto remade = recheck_store_reading(other_original);
  ASSERT_FALSE(remade.ok());
  EXPECT_EQ(remade.error().variant(), Variant::PendingOperation);
  {
    auto store = open_install_store();
    ASSERT_TRUE(store.ok()) << store.error().debug();
    const Journal tail = store->slots().ledger.tail;
    auto next = next_journal_record(tail, JournalPhase::migrate_preferences);
    quorvan::testing::required(next);
    ASSERT_TRUE(
        append_store_journal(store->slots(), tail.sequence, *encode_journal_entry(*next)).ok());
  }
  auto moved = recheck_store_reading(*reading);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().variant(), Variant::PendingOperation);
}

// A reader takes what an opening for update would settle the store to, before that opening and
// after it, so a crash there never keeps a reader out.
TEST_F(StoreSnapshot, ACutRotationReadsAsTheOpeningFinishesIt) {
  {
    ProtectedInstallStore store = store_up_to(JournalPhase::committed);
    const std::string old_selector = read("selector0");
    ASSERT_TRUE(rotate_store_slot(store.slots()).ok());
    // Both selectors back on the old slot: the newer meta stands as a cut rotation left it.
    ASSERT_TRUE(store.cell().rewrite(SlotFileKind::selector, 0, old_selector).ok());
    ASSERT_TRUE(store.cell().rewrite(SlotFileKind::selector, 1, old_selector).ok());
  }
  const std::string on_disk = read("selector1");
  {
    auto before = open_protected_install_store();
    ASSERT_TRUE(before.ok()) << before.error().debug();
    EXPECT_EQ(before->binding().sequence, 8u);
  }
  EXPECT_EQ(read("selector1"), on_disk);  // the reader wrote nothing
  ASSERT_TRUE(open_install_store().ok());  // completes the rotation
  EXPECT_NE(read("selector1"), on_disk);
  auto snapshot = open_protected_install_store();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().debug();
  EXPECT_EQ(snapshot->binding().sequence, 8u);
}

// The current slot holds only its checkpoint (just rotated), so an opening for update settles an
// unreadable selector, and a reader reads the store as settled; beside a slot extended past its
// checkpoint the same selector is guessed at by neither.
TEST_F(StoreSnapshot, AnUnreadableSelectorIsReadAsTheOpeningSettlesIt) {
  {
    ProtectedInstallStore store = store_up_to(JournalPhase::committed);
    ASSERT_TRUE(rotate_store_slot(store.slots()).ok());
  }
  std::ofstream(store_dir_ / "selector1", std::ios::binary | std::ios::trunc) << "{";
  auto before = open_protected_install_store();
  ASSERT_TRUE(before.ok()) << before.error().debug();
  EXPECT_EQ(before->binding().sequence, 8u);
}

TEST_F(StoreSnapshot, AnUnreadableSelectorBesideAnExtendedSlotIsRefusedByEveryReader) {
  (void)store_up_to(JournalPhase::committed);
  // Not the first part of the selector it would be, so no rewrite of it was torn.
  std::ofstream(store_dir_ / "selector1", std::ios::binary | std::ios::trunc) << "x";
  expect_snapshot_refused(Variant::Journal, "unreadable selector");
  auto update = open_install_store();
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().variant(), Variant::Journal);
}

TEST_F(StoreSnapshot, BootOriginMarkerMustEqualTheInstallAnchorText) {
  std::string text;
  {
    ProtectedInstallStore store = store_up_to(JournalPhase::committed);
    auto derived = derive_store_anchor(store);
    ASSERT_TRUE(derived.ok());
    text = *derived;
  }
  auto missing = read_public_boot_origin();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), MigrationError::Persistence);

  std::ofstream(store_dir_ / "public-boot.origin", std::ios::binary) << text << "\n";
  fs::permissions(store_dir_ / "public-boot.origin",
                  fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(quorvan::testing::describe_as_product(store_dir_ / "public-boot.origin"));
  auto trailing = read_public_boot_origin();
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error(), MigrationError::Binding);

  std::ofstream(store_dir_ / "public-boot.origin", std::ios::binary | std::ios::trunc) << text;
  auto current = read_public_boot_origin();
  ASSERT_TRUE(current.ok()) << current.error().debug();
  EXPECT_EQ(current->phase, JournalPhase::committed);
}

}  // namespace
}  // namespace quorvan::migration
