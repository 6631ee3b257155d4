#pragma once

// The slot pair as a whole: created from the journal's first record, opened after any
// interruption (choosing the current slot, proving it, completing a cut rotation, rewriting the
// selectors), extended through the store, and rotated to the other slot when a log grows large.
// Every step is flushed before the next, so the files always describe the old or the new state.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "quorvan_migration/store/slot_ledger.hpp"

namespace quorvan::migration {

inline constexpr std::uint64_t kRotationEntryThreshold = 255;
inline constexpr std::uint64_t kRotationByteThreshold = 4194304;

struct SlotPairState {
  Meta current;
  SlotLedger ledger;
  bool poisoned = false;  // a rotation started and did not finish, or an append failed
};

base::Result<SlotPairState, MigrationError> initialize_store_from_genesis(
    std::shared_ptr<SlotFileAccess> files, const Journal& genesis);

base::Result<SlotPairState, MigrationError> open_store_slot_pair(
    std::shared_ptr<SlotFileAccess> files, const Expected& original);

// Appends one record, rotating first when the current log is due.
base::Result<void, MigrationError> append_store_journal(SlotPairState& state,
                                                        std::uint64_t believed_sequence,
                                                        std::string_view entry_body);

base::Result<void, MigrationError> rotate_store_slot(SlotPairState& state);

// Writes the meta's slot from nothing and proves it by reading it back.
base::Result<SlotLedger, MigrationError> commit_store_slot(std::shared_ptr<SlotFileAccess> files,
                                                           const Meta& meta);
// Points selector0, then selector1, at a committed meta.
base::Result<void, MigrationError> write_store_selectors(SlotFileAccess& files, const Meta& meta);
base::Result<SlotLedger, MigrationError> replay_committed_slot(
    std::shared_ptr<SlotFileAccess> files, const Meta& meta);
// The log and witness of a slot just started with `checkpoint`.
base::Result<std::pair<std::string, std::string>, MigrationError> expected_fresh_slot_bytes(
    const Journal& checkpoint);

}  // namespace quorvan::migration
