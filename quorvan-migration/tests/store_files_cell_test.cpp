/*
 * Drives a StoreFilesCell over a temporary directory from creation to refusal. The tests build a
 * ledger on the cell, hold its files against a second opening, block it with its own guard, fill a
 * file to its limit and swap one away by renaming. A cell has to be let go before the same files
 * open again, and a guard before the next append can run.
 */
#include "quorvan_migration/store_files_cell.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "quorvan_migration/journal_rules.hpp"
#include "support/sample_records.hpp"
#include "support/temp_store_dir.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

class StoreFilesCellTest : public testing::TempStoreDir {
 protected:
  // Records a failure and returns null, since a fatal ASSERT_ needs a void function; callers test
  // the pointer before they use it.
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
  // Must come before the creating open below, since afterwards the files would exist and this
  // would no longer fail.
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
  // The ledger was replayed from the shared pointer and may hold a share of the cell, so it is
  // cleared first; the files are let go with the last share.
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
    auto use = cell->take_guard();
    ASSERT_TRUE(use.ok());
    auto refused = append_slot_log(*cell, 0, "abc");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), MigrationError::Persistence);
    EXPECT_FALSE(cell->guard_free());
    // The guard is not re-entrant: the thread that already holds it is refused as well.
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
  // With kSlotFileLimit - 1 bytes in place, "ww" would pass the limit by one and "w" just reaches
  // it, so a file of exactly the limit is still allowed.
  ASSERT_TRUE(cell->rewrite(SlotFileKind::witness, 1, std::string(kSlotFileLimit - 1, 'w')).ok());
  auto over = append_slot_witness(*cell, 1, "ww");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().variant(), Variant::Journal);
  EXPECT_EQ(size_of("slot1.witness"), kSlotFileLimit - 1);
  ASSERT_TRUE(append_slot_witness(*cell, 1, "w").ok());
  ASSERT_TRUE(sync_slot_witness(*cell, 1).ok());
  EXPECT_TRUE(cell->guard_free());

  // Slots are numbered 0 and 1, so 2 is the first index out of range.
  auto bad_slot = cell->read(SlotFileKind::log, 2);
  ASSERT_FALSE(bad_slot.ok());
  EXPECT_EQ(bad_slot.error().variant(), Variant::Journal);

  // A file renamed over a held one leaves the held file unlinked: it is no longer the store's.
  std::ofstream(root_ / "other") << "x";
  std::filesystem::rename(root_ / "other", root_ / "slot0.log");
  auto replaced = append_slot_log(*cell, 0, "abc");
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), MigrationError::Binding);
  // The refusal gives the guard back too; otherwise one failed append would block the cell for
  // every later use.
  EXPECT_TRUE(cell->guard_free());
}

}  // namespace
}  // namespace quorvan::migration
