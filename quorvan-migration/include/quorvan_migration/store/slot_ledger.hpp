#pragma once

// One slot's ledger: the append-only chain of journal records in the slot's log, each proven by
// a witness record. It is started in an empty slot, replayed with its whole chain proof, extended
// one record at a time, and completed after an append that a crash cut between its log entry and
// its witness record.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_migration/store/slot_files.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

// Read-whole, append and flush of the log and witness of a slot.
class SlotFileAccess {
 public:
  virtual ~SlotFileAccess() = default;
  virtual base::Result<std::string, MigrationError> read(SlotFileKind kind, unsigned slot) = 0;
  virtual base::Result<void, MigrationError> append(SlotFileKind kind, unsigned slot,
                                                    std::string_view bytes) = 0;
  // Writes the bytes from offset 0 and sets the length to their count.
  virtual base::Result<void, MigrationError> rewrite(SlotFileKind kind, unsigned slot,
                                                     std::string_view bytes) = 0;
  // Cuts the file to its first `length` bytes.
  virtual base::Result<void, MigrationError> cut(SlotFileKind kind, unsigned slot,
                                                 std::uint64_t length) = 0;
  virtual base::Result<void, MigrationError> flush(SlotFileKind kind, unsigned slot) = 0;
  // Whether flushes reach a disk (a replay then flushes what it read).
  virtual bool durable() const = 0;
};

// The eight files held in memory, in slot-pair order: the creation dry run and the exact bytes a
// freshly started slot must hold. Appends extend a string; flushes do nothing.
class MemorySlotFiles final : public SlotFileAccess {
 public:
  base::Result<std::string, MigrationError> read(SlotFileKind kind, unsigned slot) override;
  base::Result<void, MigrationError> append(SlotFileKind kind, unsigned slot,
                                            std::string_view bytes) override;
  base::Result<void, MigrationError> rewrite(SlotFileKind kind, unsigned slot,
                                             std::string_view bytes) override;
  base::Result<void, MigrationError> cut(SlotFileKind kind, unsigned slot,
                                         std::uint64_t length) override;
  base::Result<void, MigrationError> flush(SlotFileKind kind, unsigned slot) override;
  bool durable() const override { return false; }

  std::array<std::string, kSlotFileCount> files;
};

struct SlotLedger {
  Journal tail;
  std::shared_ptr<SlotFileAccess> files;
  std::uint8_t slot = 0;
  std::uint64_t entries = 0;
  std::uint64_t log_bytes = 0;
  bool pending = false;   // the log holds one entry more than the witness has records
  bool poisoned = false;  // a write began and did not finish
};

base::Result<void, MigrationError> start_slot_ledger(SlotFileAccess& files, unsigned slot,
                                                     const Journal& checkpoint);

base::Result<SlotLedger, MigrationError> replay_slot_ledger(std::shared_ptr<SlotFileAccess> files,
                                                            unsigned slot,
                                                            const Expected& expectation,
                                                            std::uint64_t base_sequence);

// Replay over the eight files' contents as read by a store check; a pending slot is Persistence.
// A torn tail that an opening for update would cut off is left out here too.
base::Result<Journal, MigrationError> replay_slot_snapshot(
    const std::array<std::string, kSlotFileCount>& contents, unsigned slot,
    const Expected& expectation, std::uint64_t base_sequence);

base::Result<void, MigrationError> append_ledger_record(SlotLedger& ledger,
                                                        std::uint64_t believed_sequence,
                                                        std::string_view entry_body);

base::Result<void, MigrationError> complete_pending_witness(SlotLedger& ledger);

// The chain rule between consecutive entries.
base::Result<void, MigrationError> check_ledger_successor(const Journal& previous,
                                                          const Journal& next, bool replaying);

}  // namespace quorvan::migration
