/*
 * Checks how StoreFilesCell creates, holds, guards and refuses the store's slot files, using real
 * files on disk. The first fixture opens the cell over a temporary directory and covers creation,
 * the ledger built on top, the guard, the size limit and a replaced file. The second goes through
 * a Windows path under the system access policy and covers descriptors and extra links. Tests act
 * through the cell but look at sizes and descriptors by path. A cell must be released before the
 * same files can be opened again.
 */
#include "quorvan_migration/store/store_files_cell.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/files/directory_acl_policy.hpp"
#include "platform/files/file_security.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "support/sample_records.hpp"
#include "support/temp_store_dir.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

class StoreFilesCellTest : public testing::TempStoreDir {
 protected:
  // Uses EXPECT_ because the fatal ASSERT_ macros cannot stand in a function that returns a value.
  // A failure therefore comes back as null, and each caller has to check for it before using the
  // cell.
  std::shared_ptr<StoreFilesCell> open_cell(bool create) {
    auto dir = platform::ProtectedDirectory::open(root_);
    EXPECT_TRUE(dir.ok());
    if (!dir.ok()) return nullptr;
    auto cell = StoreFilesCell::open(std::move(*dir), create);
    EXPECT_TRUE(cell.ok());
    return cell.ok() ? *cell : nullptr;
  }
  std::uintmax_t size_of(const char* name) { return std::filesystem::file_size(root_ / name); }
};

TEST_F(StoreFilesCellTest, CreatesTheEightFilesAndCarriesALedger) {
  auto dir = platform::ProtectedDirectory::open(root_);
  ASSERT_TRUE(dir.ok());
  auto missing = StoreFilesCell::open(std::move(*dir), false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), MigrationError::Persistence);

  auto cell = open_cell(true);
  ASSERT_NE(cell, nullptr);
  for (std::size_t i = 0; i < kSlotFileCount; ++i) {
    EXPECT_TRUE(std::filesystem::exists(root_ / slot_file_name(i))) << i;
  }
  const Journal g = testing::genesis_record();
  ASSERT_TRUE(start_slot_ledger(*cell, 0, g).ok());
  auto digest = digest_migration_journal(g);
  ASSERT_TRUE(digest.ok());
  // Replay gets the shared pointer itself, so the ledger can keep the cell alive. That is why the
  // ledger is cleared further down before the files are expected to be free.
  auto ledger = replay_slot_ledger(cell, 0, Expected{g.transaction, g.candidate, *digest}, 1);
  ASSERT_TRUE(ledger.ok());
  EXPECT_EQ(ledger->tail, g);
  EXPECT_EQ(size_of("slot0.witness"), 128u);
  EXPECT_TRUE(cell->guard_free());

  // The files are held without sharing: a second open fails at once while they are held.
  auto dir2 = platform::ProtectedDirectory::open(root_);
  ASSERT_TRUE(dir2.ok());
  auto shared = StoreFilesCell::open(std::move(*dir2), false);
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error(), MigrationError::native("CreateFileW.share", 32));

  // Once released they open again without creating.
  ledger = base::fail(MigrationError::Evidence);
  cell.reset();
  auto again = open_cell(false);
  ASSERT_NE(again, nullptr);
  auto log = again->read(SlotFileKind::log, 0);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->size(), size_of("slot0.log"));
}

TEST_F(StoreFilesCellTest, AGuardInUseRefusesWithoutWriting) {
  auto cell = open_cell(true);
  ASSERT_NE(cell, nullptr);
  {
    // The guard lasts as long as `use`, so the closing brace of this block is what frees it for
    // the append that follows.
    auto use = cell->take_guard();
    ASSERT_TRUE(use.ok());
    // An append takes the guard for itself and is turned away instead of waiting, which in this
    // single thread would never end.
    auto refused = append_slot_log(*cell, 0, "abc");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), MigrationError::Persistence);
    EXPECT_FALSE(cell->guard_free());
    auto second = cell->take_guard();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(size_of("slot0.log"), 0u);
  }
  EXPECT_TRUE(cell->guard_free());
  ASSERT_TRUE(append_slot_log(*cell, 0, "abc").ok());
  ASSERT_TRUE(sync_slot_log(*cell, 0).ok());
  EXPECT_EQ(size_of("slot0.log"), 3u);
}

TEST_F(StoreFilesCellTest, LimitsAndReplacedFilesAreRefused) {
  auto cell = open_cell(true);
  ASSERT_NE(cell, nullptr);
  // One byte short of the limit: two more would end at kSlotFileLimit + 1 and are refused, while
  // one more ends exactly at the limit and is accepted. The size check after the refusal shows
  // that not even the one byte that fitted was written.
  ASSERT_TRUE(cell->rewrite(SlotFileKind::witness, 1, std::string(kSlotFileLimit - 1, 'w')).ok());
  auto over = append_slot_witness(*cell, 1, "ww");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().variant(), Variant::Journal);
  EXPECT_EQ(size_of("slot1.witness"), kSlotFileLimit - 1);
  ASSERT_TRUE(append_slot_witness(*cell, 1, "w").ok());
  ASSERT_TRUE(sync_slot_witness(*cell, 1).ok());
  EXPECT_TRUE(cell->guard_free());

  auto bad_slot = cell->read(SlotFileKind::log, 2);
  ASSERT_FALSE(bad_slot.ok());
  EXPECT_EQ(bad_slot.error().variant(), Variant::Journal);

  // A file renamed over a held one leaves the held file unlinked: it is no longer the store's.
  std::ofstream(root_ / "other") << "x";
  // Rename swaps the name in one step, while the cell's open handle still refers to the old file.
  // Bytes appended through that handle would be lost to the store, so the append has to notice the
  // change first.
  std::filesystem::rename(root_ / "other", root_ / "slot0.log");
  auto replaced = append_slot_log(*cell, 0, "abc");
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), MigrationError::Binding);
  EXPECT_TRUE(cell->guard_free());
}

// A store folder opened by its Windows path under the system policy, on a volume whose root
// and folder carry the descriptors Windows gives them.
class PolicedStoreFiles : public ::testing::Test {
 protected:
  // In SDDL terms: owned by Administrators, cut off from the parent's inherited entries by P, with
  // full access for SYSTEM and Administrators that passes on to files and folders below through
  // OICI.
  static constexpr const char* kStore = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  void SetUp() override {
    describe(machine_.root(), "O:SYG:SYD:(A;OICI;FA;;;SY)(A;;0x12019f;;;BU)");
    std::filesystem::create_directories(store());
    describe(store(), kStore);
  }
  std::filesystem::path store() const { return machine_.root() / "Store"; }
  // Opens read-only because that works for folders as well as files, which an open for writing
  // would not.
  static void describe(const std::filesystem::path& path, std::string_view sddl) {
    platform::FileHandle handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(handle.valid()) << path;
    auto descriptor = platform::object_security_from_sddl(sddl, 1);
    ASSERT_TRUE(descriptor.ok()) << sddl;
    ASSERT_EQ(platform::set_file_security(handle, *descriptor), 0u);
  }
  // A failed query gives a default descriptor, so it appears as a mismatch in the comparison and
  // not as a crash.
  static platform::ObjectSecurity descriptor_of(const std::filesystem::path& path) {
    platform::FileHandle handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto descriptor = platform::query_file_security(handle);
    return descriptor.ok() ? *descriptor : platform::ObjectSecurity{};
  }
  // Passes errors on to the caller, as the tests need to see which refusal came back. The policy
  // is moved into the directory, so every call makes a new one.
  static base::Result<std::shared_ptr<StoreFilesCell>, MigrationError> open_cell(bool create) {
    auto policy = platform::new_system_directory_acl_policy();
    if (!policy) return base::fail(policy.error());
    auto dir = platform::ProtectedDirectory::open_local_ntfs_path("C:\\Store",
                                                                  std::move(*policy), false);
    if (!dir) return base::fail(dir.error());
    return StoreFilesCell::open(std::move(*dir), create);
  }
  test::TemporaryMachine machine_;
};

TEST_F(PolicedStoreFiles, SlotFilesAreCreatedUnderTheStoreFilePolicyAndHeldAlone) {
  auto missing = open_cell(false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), MigrationError::Persistence);

  auto cell = open_cell(true);
  ASSERT_TRUE(cell.ok()) << cell.error().debug();
  auto file_policy =
      platform::derive_recovery_writable_file_policy(*platform::new_system_directory_acl_policy());
  ASSERT_TRUE(file_policy.ok());
  for (std::size_t i = 0; i < kSlotFileCount; ++i) {
    EXPECT_EQ(descriptor_of(store() / slot_file_name(i)), file_policy->descriptor) << i;
  }
  ASSERT_TRUE(append_slot_log(**cell, 1, "abc").ok());
  auto log = (*cell)->read(SlotFileKind::log, 1);
  ASSERT_TRUE(log.ok()) << log.error().debug();
  EXPECT_EQ(*log, "abc");

  // Held by the store's lock, which names a busy store as such.
  auto second = open_cell(false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), MigrationError::native("CreateFileW.share", 32));
  // Assigning an error destroys the shared pointer held in the result, which lets go of the files;
  // the next open would otherwise meet the same sharing error.
  cell = base::fail(MigrationError::Evidence);
  EXPECT_TRUE(open_cell(false).ok());
}

// Every use judges the file again: an access list that lets users write, or a second name, is
// refused before anything is read or written.
TEST_F(PolicedStoreFiles, ASlotFileThatNoLongerPassesThePolicyIsRefusedAtItsNextUse) {
  auto cell = open_cell(true);
  ASSERT_TRUE(cell.ok()) << cell.error().debug();
  // The access list is the last part of the text, so an entry added at the end extends that list
  // and leaves the owner and the other entries as they were.
  describe(store() / "slot0.log", std::string(kStore) + "(A;;0x12019f;;;BU)");
  auto written = append_slot_log(**cell, 0, "abc");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), MigrationError::Untrusted);
  EXPECT_EQ(std::filesystem::file_size(store() / "slot0.log"), 0u);

  // The second name lies outside the store folder and the descriptor is unchanged, so the link
  // alone causes the refusal.
  ASSERT_EQ(::link((store() / "slot1.meta").c_str(), (machine_.root() / "other").c_str()), 0);
  auto read = (*cell)->read(SlotFileKind::meta, 1);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), MigrationError::Untrusted);
  EXPECT_TRUE((*cell)->read(SlotFileKind::witness, 0).ok());
}

// A file already there that carries another descriptor is not a store file.
TEST_F(PolicedStoreFiles, AnExistingFileWithoutTheStoresDescriptorIsRefusedAtOpening) {
  // The file has the right name but was made without `describe`; opening with create neither
  // adopts it nor treats it as missing.
  std::ofstream(store() / "slot0.log") << "";
  auto cell = open_cell(true);
  ASSERT_FALSE(cell.ok());
  EXPECT_EQ(cell.error(), MigrationError::Untrusted);
}

}  // namespace
}  // namespace quorvan::migration
