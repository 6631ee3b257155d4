#pragma once

// The rules one install journal record must meet on its own, its digest and log-entry form, and
// the builders every successor record is made with.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

inline MigrationError migration_error(MigrationError::Variant variant) {
  return MigrationError::plain(variant);
}

// Journal for any broken rule; a recorded package's own identity refusal is passed on.
base::Result<void, MigrationError> validate_journal_record(const Journal& record);

// The driver retirement the record carries: the native drain's when it holds one, else the
// pre-driver data's; none without a removal intent or retirement.
const Retirement* journal_retirement(const Journal& record);
bool carries_retirement(const Journal& record);

// True when the record carries a lifecycle drain recorded in the record's own boot.
bool native_drain_in_current_boot(const Journal& record);

// SHA-256 over the journal domain text, a zero byte and the record's compact JSON; the record is
// validated first.
base::Result<Digest32, MigrationError> digest_migration_journal(const Journal& record);

// {"record":...,"sha256":...}; a body above 65,536 bytes is Journal.
base::Result<std::string, MigrationError> encode_journal_entry(const Journal& record);

// Reads one entry of the given transaction at or above `min_sequence`, its digest re-checked.
base::Result<Journal, MigrationError> parse_journal_entry(std::string_view bytes,
                                                          const Id16& transaction,
                                                          std::uint64_t min_sequence);

// The successor: sequence + 1, previous = digest of `current`, the given phase, no restart.
base::Result<Journal, MigrationError> next_journal_record(const Journal& current,
                                                          JournalPhase phase);

// The successor waiting in "await_restart" for a new boot; RepeatedRestart at the limit.
base::Result<Journal, MigrationError> enter_await_restart(const Journal& current,
                                                          RestartResume resume);

inline constexpr std::size_t kJournalEntryLimit = 65536;

}  // namespace quorvan::migration

namespace quorvan::migration {

// Whether `next` may follow `current` in a journal: both valid, the removal intent added,
// replaced or extended only as the rules allow, the phase pair allowed, roll-back entered only in
// the intent's own boot.
base::Result<void, MigrationError> check_journal_transition(const Journal& current,
                                                            const Journal& next);

// `next` attaches pre-driver data with a retirement in "disable_pending" to the current plain
// removal intent.
base::Result<void, MigrationError> check_pre_driver_retirement_start(const Journal& current,
                                                                     const Journal& next);

// `next` moves the driver retirement of the current removal intent one step on.
base::Result<void, MigrationError> check_retirement_transition(const Journal& current,
                                                               const Journal& next);

}  // namespace quorvan::migration
